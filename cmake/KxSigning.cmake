# Authenticode signatures for the DLLs the Windows tests and benchmarks load: certificates made here
# (self-signed, so no root trusts them) and osslsigncode, with only the options its Debian 12 release
# (2.5) has.

# Finds openssl and osslsigncode; `missing_var` names those that are not there.
function(kx_find_signing_tools missing_var)
    find_program(KX_OPENSSL openssl)
    find_program(KX_OSSLSIGNCODE osslsigncode)
    set(missing "")
    foreach(tool IN ITEMS KX_OPENSSL KX_OSSLSIGNCODE)
        if(NOT ${tool})
            list(APPEND missing ${tool})
        endif()
    endforeach()
    set(${missing_var} "${missing}" PARENT_SCOPE)
endfunction()

# A certificate and key for the signer "KX Test Signer <name>" in `folder`, made once per build tree
# and valid for a century; `thumbprint_var` gets its SHA-1 thumbprint (40 hexadecimal digits).
function(kx_test_signer name folder thumbprint_var)
    file(MAKE_DIRECTORY ${folder})
    set(certificate ${folder}/${name}.pem)
    if(NOT EXISTS ${certificate})
        execute_process(COMMAND ${KX_OPENSSL} req -x509 -newkey rsa:2048 -nodes -sha256 -days 36500
                            -subj "/CN=KX Test Signer ${name}" -keyout ${folder}/${name}.key -out ${certificate}
                        RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE problem)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "openssl could not make the test signer ${name}'s certificate: ${problem}")
        endif()
    endif()
    execute_process(COMMAND ${KX_OPENSSL} x509 -in ${certificate} -noout -fingerprint -sha1
                    OUTPUT_VARIABLE fingerprint)
    string(REGEX REPLACE ".*=" "" fingerprint "${fingerprint}")
    string(REGEX REPLACE "[:\n]" "" fingerprint "${fingerprint}")
    set(${thumbprint_var} ${fingerprint} PARENT_SCOPE)
endfunction()

# Appends to `steps_var` the commands that write `signed`, a copy of `unsigned` signed by the signer
# `name` of `folder` (see kx_test_signer).
function(kx_sign_steps steps_var unsigned signed folder name)
    set(steps ${${steps_var}}
        COMMAND ${CMAKE_COMMAND} -E rm -f ${signed}
        COMMAND ${KX_OSSLSIGNCODE} sign -certs ${folder}/${name}.pem -key ${folder}/${name}.key -h sha256
            -n "kx test fixture" -in ${unsigned} -out ${signed})
    set(${steps_var} ${steps} PARENT_SCOPE)
endfunction()
