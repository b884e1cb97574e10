#pragma once
// A request head taken apart: the request line's three words and the header
// fields, each name exactly as a name (so "X-Foo-Content-Length" is not
// "Content-Length", and nothing in the request line is a header).
#include <string>
#include <vector>

struct HeaderField {
    std::string name;   // lower case
    std::string value;  // blanks and tabs around it removed
};

struct RequestHead {
    std::string method, target, version;
    std::vector<HeaderField> fields;
    // A field line that is not "name: value" (no colon, a blank before it,
    // a name that is not a token, a folded line) or a value holding a bare CR,
    // LF or NUL: such a head is refused, since readers that differ on where a
    // field begins can be played against each other.
    bool malformed = false;

    // The values of every field with this name (lower case), in order.
    std::vector<std::string> values(const std::string& name) const;
};

// `head` is the text before the blank line, without it.
RequestHead parse_request_head(const std::string& head);

// What Content-Length says: none, a number (saturating at 2^32 - 1), or
// something no length can be read from (not all digits, or several fields
// or list members that disagree).
struct ContentLength {
    bool present = false;
    bool valid = true;
    unsigned long long value = 0;
};
ContentLength content_length(const RequestHead& head);
