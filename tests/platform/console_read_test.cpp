// Standard input as the console relay reads it, on Linux: small reads hand out every byte in
// order however the stream is read ahead underneath, and its end still reads as the stream's
// kind says (a pipe's end fails as a broken pipe, a file's end is 0 bytes).
#include "platform/console.h"
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Puts fd on descriptor 0 for the test's life.
struct stdin_from {
    int saved;
    explicit stdin_from(int fd) : saved(dup(0))
    {
        dup2(fd, 0);
        close(fd);
    }
    ~stdin_from()
    {
        dup2(saved, 0);
        close(saved);
    }
};

std::string pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t k = 0; k < n; ++k) s[k] = (char)('A' + k % 26);
    return s;
}

// Reads with pieces of `piece` bytes until a read fails or gives 0; what came, and how the
// last read ended.
std::string read_all(unsigned piece, int* last_ok, unsigned* last_error)
{
    std::string got;
    unsigned char buf[70000];
    for (int guard = 0; guard < 100000; ++guard) {
        unsigned count = 0;
        *last_ok = console_read(console_stdin(), buf, piece, &count);
        if (!*last_ok || count == 0) break;
        got.append((const char*)buf, count);
    }
    *last_error = os_last_error();
    return got;
}

TEST(ConsoleRead, PipeGivesEveryByteInOrderThenBrokenPipe)
{
    // Pieces smaller than what is waiting, and larger than any read-ahead.
    for (unsigned piece : {100u, 7u, 65536u, 70000u}) {
        SCOPED_TRACE(piece);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        const std::string sent = pattern(60000);
        ASSERT_EQ(write(p[1], sent.data(), sent.size()), (ssize_t)sent.size());
        close(p[1]);
        stdin_from in(p[0]);
        int ok = 1;
        unsigned error = 0;
        EXPECT_EQ(read_all(piece, &ok, &error), sent);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(error, (unsigned)CONSOLE_ERROR_BROKEN_PIPE);
    }
}

TEST(ConsoleRead, FileEndsInZeroBytes)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const std::string sent = pattern(150000);
    ASSERT_EQ(std::fwrite(sent.data(), 1, sent.size(), f), sent.size());
    std::fflush(f);
    std::rewind(f);
    stdin_from in(dup(fileno(f)));
    int ok = 0;
    unsigned error = 0;
    EXPECT_EQ(read_all(100, &ok, &error), sent);
    EXPECT_EQ(ok, 1);
    std::fclose(f);
}

}  // namespace
