/*
 * Takes the text of a request head apart into the request line's words and a list of header
 * fields, and reads a body length from the Content-Length fields. parse_request_head hands each
 * line after the request line to parse_field, which stores names in lower case, so a lookup
 * through values has to ask in lower case too. Bad input throws nothing here: it only sets the
 * malformed and valid flags, which the caller must check before relying on the rest.
 */
#include "server/http_head.h"

#include <cctype>
#include <cstring>
#include <sstream>

namespace {

bool is_token_char(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    // strchr also finds the NUL that ends its string, so without the first test a NUL byte would
    // pass as a name character.
    return std::isalnum(u) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// One field line "name: value"; false when it is not one.
bool parse_field(const std::string& line, HeaderField& field) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i)
        if (!is_token_char(line[i])) return false;
    for (size_t i = colon + 1; i < line.size(); ++i)
        if (line[i] == '\r' || line[i] == '\n' || line[i] == '\0') return false;
    field.name = lower(line.substr(0, colon));
    field.value = trimmed(line.substr(colon + 1));
    return true;
}

}  // namespace

std::vector<std::string> RequestHead::values(const std::string& name) const {
    std::vector<std::string> out;
    for (const HeaderField& f : fields)
        if (f.name == name) out.push_back(f.value);
    return out;
}

RequestHead parse_request_head(const std::string& head) {
    RequestHead h;
    // Empty lines before the request line are skipped, as a client may send
    // one after an earlier request's body.
    size_t start = 0;
    while (head.compare(start, 2, "\r\n") == 0) start += 2;
    size_t end = head.find("\r\n", start);
    {
        // A word that is missing stays an empty string.
        std::istringstream words(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
        words >> h.method >> h.target >> h.version;
    }
    while (end != std::string::npos) {
        start = end + 2;
        end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A head cut short by its sender may end in a line break.
        if (line.empty() && end == std::string::npos) break;
        HeaderField field;
        if (!parse_field(line, field)) {
            // One bad line marks the whole head; later good lines are still collected but never
            // clear the flag.
            h.malformed = true;
            continue;
        }
        h.fields.push_back(std::move(field));
    }
    return h;
}

ContentLength content_length(const RequestHead& head) {
    ContentLength cl;
    for (const std::string& value : head.values("content-length")) {
        // A list of equal lengths ("12, 12") is one length; anything else is none.
        std::stringstream members(value);
        std::string member;
        while (std::getline(members, member, ',')) {
            member = trimmed(member);
            if (member.empty()) {
                cl.valid = false;
                continue;
            }
            unsigned long long n = 0;
            for (char c : member) {
                if (c < '0' || c > '9') {
                    cl.valid = false;
                    break;
                }
                n = n * 10 + static_cast<unsigned>(c - '0');
                // Capping after each digit keeps the next n * 10 + 9 far inside 64 bits, so a long
                // run of digits cannot wrap round to a small length: "99999999999" gives
                // 4294967295.
                if (n > 4294967295ull) n = 4294967295ull;
            }
            // Compares with the member before, also across repeated fields: "12, 13" stores 12,
            // then finds 13 different and clears valid.
            if (cl.present && n != cl.value) cl.valid = false;
            cl.present = true;
            cl.value = n;
        }
        // getline yields no member for an empty value, so the loop above never ran; without this
        // an empty field would look like no field at all.
        if (value.empty()) {
            cl.present = true;
            cl.valid = false;
        }
    }
    return cl;
}
