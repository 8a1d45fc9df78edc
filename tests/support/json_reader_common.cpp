/*
 * Turns text into json_value trees by recursive descent. One reader holds the text and the cursor
 * i, and its parsing methods move i forward, so each takes up where the last one stopped. value()
 * picks the rule from the next character and calls itself for nested arrays and objects. A failure
 * returns false through all the callers, and its message stays in the reader for json_parse_stream
 * to hand out.
 */
#include "json_reader.h"

#include <cstdlib>

namespace {

struct reader {
    explicit reader(const std::string& text) : s(text) {}
    const std::string& s;
    size_t i = 0;
    std::string error;

    // Returns false so that callers can fail in one statement. Only the first message is kept. In
    // string() the cursor has already passed the character just read, so the byte named can be the
    // one after it.
    bool fail(const char* what)
    {
        if (error.empty()) error = std::string(what) + " at byte " + std::to_string(i);
        return false;
    }
    void skip_ws()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    bool literal(const char* word)
    {
        size_t n = std::char_traits<char>::length(word);
        // compare() stops at the end of the text, so a cut-off "tru" is a mismatch and not a read
        // past the end.
        if (s.compare(i, n, word) != 0) return fail("bad literal");
        i += n;
        return true;
    }
    // For example, U+00E9 gives C3 A9 and U+20AC gives E2 82 AC.
    static void put_utf8(std::string& out, unsigned cp)
    {
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xC0 | (cp >> 6));
            out += (char)(0x80 | (cp & 0x3F));
        } else {
            out += (char)(0xE0 | (cp >> 12));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        }
    }
    bool string(std::string& out)
    {
        if (i >= s.size() || s[i] != '"') return fail("expected string");
        ++i;
        while (i < s.size()) {
            unsigned char c = (unsigned char)s[i++];
            if (c == '"') return true;
            if (c < 0x20) return fail("raw control character in string");
            if (c != '\\') {
                out += (char)c;
                continue;
            }
            // A backslash as the last byte leaves the loop and is reported as an unterminated
            // string.
            if (i >= s.size()) break;
            char e = s[i++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (i + 4 > s.size()) return fail("short \\u escape");
                unsigned cp = 0;
                for (int k = 0; k < 4; ++k) {
                    char h = s[i++];
                    // Each digit shifts the earlier ones up four bits: 00e9 goes 0, 0, 0xe, 0xe9.
                    cp <<= 4;
                    if (h >= '0' && h <= '9') cp |= (unsigned)(h - '0');
                    else if (h >= 'a' && h <= 'f') cp |= (unsigned)(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') cp |= (unsigned)(h - 'A' + 10);
                    else return fail("bad \\u escape");
                }
                put_utf8(out, cp);
                break;
            }
            default: return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }
    bool number(json_value& v)
    {
        size_t start = i;
        if (i < s.size() && s[i] == '-') ++i;
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return fail("bad number");
        while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' ||
                                s[i] == 'E' || s[i] == '+' || s[i] == '-'))
            ++i;
        v.kind = json_value::number_v;
        v.number = std::strtod(s.substr(start, i - start).c_str(), nullptr);
        return true;
    }
    // v must be newly made: null and false rely on its default fields, and strings, items and
    // members are appended to what it holds.
    bool value(json_value& v, int depth)
    {
        // The document itself is depth 0, so a value at depth 64 still parses and one at 65 fails,
        // which bounds the recursion.
        if (depth > 64) return fail("too deep");
        skip_ws();
        if (i >= s.size()) return fail("expected value");
        char c = s[i];
        if (c == '{') {
            v.kind = json_value::object_v;
            ++i;
            skip_ws();
            // The empty object is taken here because the loop demands a key, also after a comma:
            // {"a":1,} fails with "expected string at byte 7".
            if (i < s.size() && s[i] == '}') { ++i; return true; }
            for (;;) {
                skip_ws();
                std::pair<std::string, json_value> m;
                if (!string(m.first)) return false;
                skip_ws();
                if (i >= s.size() || s[i] != ':') return fail("expected ':'");
                ++i;
                if (!value(m.second, depth + 1)) return false;
                v.members.push_back(std::move(m));
                skip_ws();
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == '}') { ++i; return true; }
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = json_value::array_v;
            ++i;
            skip_ws();
            if (i < s.size() && s[i] == ']') { ++i; return true; }
            for (;;) {
                json_value item;
                if (!value(item, depth + 1)) return false;
                v.items.push_back(std::move(item));
                skip_ws();
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == ']') { ++i; return true; }
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = json_value::string_v;
            return string(v.text);
        }
        if (c == 't') { v.kind = json_value::bool_v; v.boolean = true; return literal("true"); }
        if (c == 'f') { v.kind = json_value::bool_v; return literal("false"); }
        if (c == 'n') return literal("null");
        // Whatever starts no other kind of value lands here, so [1,] fails with "bad number at
        // byte 3".
        return number(v);
    }
};

}  // namespace

// With duplicate keys the first in document order wins. A parsed value that is not an object has
// no members and gives null.
const json_value* json_value::get(const std::string& key) const
{
    for (const auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

std::string json_value::str(std::initializer_list<const char*> path) const
{
    const json_value* v = this;
    for (const char* key : path) {
        v = v->get(key);
        if (!v) return "";
    }
    return v->kind == string_v ? v->text : "";
}

bool json_parse_stream(const std::string& text, std::vector<json_value>* docs, std::string* error)
{
    reader r(text);
    for (;;) {
        r.skip_ws();
        // Checked after the white space, so empty or blank text succeeds with no documents.
        if (r.i >= text.size()) return true;
        json_value v;
        if (!r.value(v, 0)) {
            if (error) *error = r.error;
            return false;
        }
        docs->push_back(std::move(v));
    }
}
