// kx_swap_helper TARGET SIGNED PLANTED STOPFILE: another process that renames copies of PLANTED and
// SIGNED over TARGET, in turn, as fast as it can, until STOPFILE exists; prints how many renames the
// system refused and how many it made.

#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: kx_swap_helper TARGET SIGNED PLANTED STOPFILE\n");
        return 64;
    }
    const std::wstring target = argv[1];
    const std::wstring staged = target + L".staged";
    const wchar_t* const sources[] = {argv[3], argv[2]};
    long refused = 0;
    long made = 0;
    for (long round = 0; GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES; ++round) {
        if (CopyFileW(sources[round % 2], staged.c_str(), FALSE) == 0) {
            continue;
        }
        if (MoveFileExW(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) {
            ++made;
        } else {
            ++refused;
        }
    }
    std::printf("%ld refused %ld made\n", refused, made);
    return 0;
}
