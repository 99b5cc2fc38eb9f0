#!/usr/bin/env bash
# The library exports its interface and nothing else: every defined dynamic symbol of ours
# belongs to one of the public types or factories (standard templates instantiated over
# them are weak and do not count).
set -euo pipefail
library=$1
allowed='storage::sharedlib::(SharedLibrary|ErrorCode|DynamicLoader|DllDirectory|detail::Handle|SharedLibraryException|LoadDiagnosis|LoadEachResult|SearchedFolder)::|storage::sharedlib::(machineName|inspectImage|diagnoseLoad|loadEach)(\[abi:cxx11\])?\(|storage::sharedlib::(defaultLoader|globalVisibilityLoader|localVisibilityLoader|restrictedSearchLoader)\(\)|storage::sharedlib::searchFlagsLoader\(storage::sharedlib::SearchFlags\)|storage::sharedlib::signedOnlyLoader\(storage::sharedlib::SignaturePolicy\)|storage::sharedlib::diagnosingLoader\(std::shared_ptr<storage::sharedlib::DynamicLoader>\)|storage::sharedlib::locationOf\(|storage::sharedlib::detail::(raiseAdoptFailure|symbolHoldsNoLibrary)\(|(typeinfo|typeinfo name|vtable) for (storage::sharedlib::(DynamicLoader|SharedLibraryException)|foundation::core::except::(detail::AnonymousInternalException|Exception<foundation::core::except::IInternalException)<?.*storage::sharedlib::SharedLibraryException)'
# A standard template's name follows its return type, which may be one of ours
# ("storage::sharedlib::ErrorCode& std::forward<...>(...)", from clang's debug builds).
ours=$(nm -DC --defined-only "$library" | cut -d' ' -f3- | grep -E '^((typeinfo|typeinfo name|vtable|VTT) for )?(storage::sharedlib|foundation::)' |
    grep -Ev '^[^(]*[&*> ]std::' || true)
unexpected=$(printf '%s\n' "$ours" | grep -Ev "^($allowed)" || true)
if [ -n "$unexpected" ]; then
    echo "symbols exported that are not part of the interface:"
    printf '%s\n' "$unexpected"
    exit 1
fi
for required in 'storage::sharedlib::SharedLibrary::load' 'storage::sharedlib::detail::Handle::findSymbol' \
    'storage::sharedlib::defaultLoader()' 'storage::sharedlib::restrictedSearchLoader()' 'vtable for storage::sharedlib::SharedLibraryException'; do
    # Not through a pipe: grep -q leaves at the first match, and with pipefail the writer's SIGPIPE would fail the check.
    grep -qF -- "$required" <<<"$ours" || { echo "missing from the exports: $required"; exit 1; }
done
echo "exported interface ok ($(printf '%s\n' "$ours" | wc -l) symbols)"
