#pragma once

// What became of the probe's standard output and standard error: written whole, cut off
// because their reader went away (a broken pipe), or lost otherwise. On Linux a broken pipe
// ends a program by SIGPIPE at the write; Windows has no such signal and fails the write, so
// the probe tells the two kinds of failure apart itself and ends as quietly as Linux would.

namespace probe {

enum class OutputFate { whole, readerGone, lost };

struct OutputCheck {
    OutputFate fate = OutputFate::whole;
    // The first stream lost ("standard output" or "standard error"), when fate is lost.
    const char* lostStream = nullptr;
};

// From here on, remembers why the first write to each standard stream failed, before later
// calls change errno. Call it once, before anything is written.
void watchOutput();

// Flushes every standard stream and says what became of them. A broken pipe on either wins
// over other failures: a stream its reader left cannot carry a line about it.
OutputCheck flushOutput();

} // namespace probe
