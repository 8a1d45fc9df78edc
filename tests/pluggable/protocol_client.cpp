/*
 * Holds a conversation with a child program over its standard streams. Each look parses the
 * child's whole output again, and taken_ counts the values already handed out, so next() waits
 * until the output holds more than that. ask() pairs a sent line with the next value, which makes
 * unread earlier values shift later answers.
 */
#include "protocol_client.h"

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

bool protocol_client::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::string& err_path)
{
    return child.start(argv, env, err_path);
}

std::vector<json_value> protocol_client::values()
{
    std::vector<json_value> d;
    std::string error, text;
    // A second look, a moment later, forgives a read that met a value in the middle of its write.
    for (int look = 0; look < 3; ++look) {
        d.clear();
        text = child.out();
        if (json_parse_stream(text, &d, &error)) return d;
        pause_ms(20);
    }
    ADD_FAILURE() << error << "\n" << text;
    return d;
}

bool protocol_client::next(json_value* v, int timeout_ms)
{
    std::vector<json_value> d;
    bool came = wait_until([&] {
        d = values();
        return d.size() > taken_;
    }, timeout_ms);
    if (!came) return false;
    *v = d[taken_++];
    return true;
}

json_value protocol_client::ask(const std::string& line, int timeout_ms)
{
    json_value v;
    EXPECT_TRUE(send(line)) << line;
    if (!next(&v, timeout_ms)) {
        ADD_FAILURE() << "no answer to " << line;
        // A made-up value lets the caller's own checks run and fail on "none" instead of on an
        // empty value.
        v.kind = json_value::object_v;
        json_value none;
        none.kind = json_value::string_v;
        none.text = "none";
        v.members.push_back({"eventType", none});
    }
    return v;
}

bool protocol_client::quiet_for(int ms)
{
    pause_ms(ms);
    // An earlier value still untaken also makes this false.
    return values().size() == taken_;
}

std::string event_of(const json_value& v) { return v.str({"eventType"}); }

bool is_error(const json_value& v)
{
    const json_value* e = v.get("error");
    return e && e->kind == json_value::bool_v && e->boolean;
}
