// Settings every program of the project takes before main runs. This file is linked into each
// program as an object of its own (never through a library, whose unreferenced members the
// linker would drop).
#include <csignal>

namespace {

// A recovered file that reaches the file-size limit (ulimit -f) must fail alone with EFBIG;
// the signal's default action would end the whole program, losing the rest of the job and its
// report.
const bool g_fileSizeSignalIgnored = [] { return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR; }();

}  // namespace
