// The command-line texts: the quoting of a value for quibex_reboot's command line read back by
// the Windows splitting rules, the removal of surrounding quotes, and the monitor's splitter.
//
// Input: one byte (which option, how much room), then the text.
#include "check.h"

#include "platform/posix/host_path.h"
#include "post_compile/options.h"
#include "post_compile/post_compile.h"
#include "runtime/unquote_arg.h"
#include "serialmon/serialmon.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check_quoting(const std::string& value, unsigned pick)
{
    static const char* const names[] = {"-board=", "-port=", "-portlabel=", "-portprotocol="};
    const char* name = names[pick % 4];
    // With room enough, the child receives exactly the option and its value, as one argument.
    std::vector<char> buf(3 * value.size() + 64, 0);
    std::strcpy(buf.data(), "quibex_reboot.exe ");
    append_quoted_option(buf.data(), buf.size(), name, value.c_str());
    std::vector<std::string> args = split_command_line(buf.data());
    CHECK(args.size() == 2 && args[1] == name + value);
    // With little room the text is cut, never overrun, and what is there is its start.
    size_t room = pick % 37;
    std::vector<char> small(room + 1, 0);
    append_quoted_option(small.data(), room, name, value.c_str());
    CHECK(small[room] == 0);
    CHECK(std::strncmp(small.data(), buf.data() + 18, std::strlen(small.data())) == 0);
}

void check_unquote(const std::string& text)
{
    std::vector<char> arg(text.begin(), text.end());
    arg.push_back(0);
    char* result = unquote_arg(arg.data(), "");
    size_t n = std::strlen(arg.data());
    if (n >= 3 && arg[0] == '"' && arg[n - 1] == '"') {
        CHECK(result && result != arg.data());
        CHECK(std::string(result) == std::string(arg.data() + 1, n - 2));
        std::free(result);
    } else {
        CHECK(result == arg.data());
    }
    CHECK(unquote_arg(nullptr, "") == nullptr);
}

void check_monitor_splitter(const std::string& text, unsigned pick)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    const char* begin = buf.data();
    const char* end = buf.data() + std::strlen(buf.data());
    bool has_quote = std::strchr(begin, '"') != nullptr;
    // Without quotes the words are the runs of non-blanks, as the text holds them.
    std::vector<std::string> runs;
    for (const char* p = begin; p < end;) {
        while (p < end && std::isspace((unsigned char)*p)) ++p;
        const char* q = p;
        while (q < end && !std::isspace((unsigned char)*q)) ++q;
        if (q > p) runs.emplace_back(p, q);
        p = q;
    }
    int capacity = (int)(pick % 9);
    char* words[8] = {};
    int count = split_command_line(buf.data(), words, capacity);
    CHECK(count >= 0 && count <= capacity);
    for (int i = 0; i < count; ++i) {
        CHECK(words[i] >= begin && words[i] < end && *words[i]);
        if (i > 0) CHECK(words[i] > words[i - 1]);
        if (!has_quote) CHECK(runs[(size_t)i] == words[i]);
    }
    if (!has_quote) CHECK((size_t)count == (runs.size() < (size_t)capacity ? runs.size() : (size_t)capacity));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    unsigned pick = data[0];
    std::string text((const char*)data + 1, size - 1);
    std::string c_text = text.c_str();  // what an argument can hold: up to its first zero
    check_quoting(c_text, pick);
    check_unquote(c_text);
    check_monitor_splitter(c_text, pick);
    // The Windows splitter on any line: every argument is made of the line's bytes.
    std::vector<std::string> args = split_command_line(c_text.c_str());
    CHECK(!args.empty());
    size_t total = 0;
    for (const std::string& a : args) total += a.size();
    CHECK(total <= c_text.size());
    return 0;
}
