// Stands in for quibex_reboot in tests: writes each of its arguments to standard error as
// "arg[i]=<text>" and CR LF, a line to standard output (which nobody should see), then the
// bytes of QUIBEX_STANDIN_STDERR (with \r, \n and \\ escapes) to standard error,
// QUIBEX_STANDIN_REPEAT times (once when unset), and exits with QUIBEX_STANDIN_EXIT.
#include <cstdio>
#include <cstdlib>
#include <string>

static std::string unescape(const char* s)
{
    std::string out;
    for (; *s; ++s) {
        if (*s != '\\' || !s[1]) {
            out += *s;
            continue;
        }
        ++s;
        out += *s == 'r' ? '\r' : *s == 'n' ? '\n' : *s;
    }
    return out;
}

int main(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) std::fprintf(stderr, "arg[%d]=%s\r\n", i, argv[i]);
    std::fputs("standard output of the child\n", stdout);
    std::fflush(stdout);
    if (const char* tail = std::getenv("QUIBEX_STANDIN_STDERR")) {
        std::string bytes = unescape(tail);
        const char* repeat = std::getenv("QUIBEX_STANDIN_REPEAT");
        for (long i = 0, n = repeat ? std::atol(repeat) : 1; i < n; ++i)
            std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    }
    std::fflush(stderr);
    const char* status = std::getenv("QUIBEX_STANDIN_EXIT");
    return status ? std::atoi(status) : 0;
}
