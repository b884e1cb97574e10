// BlueZ's object tree: reading it from D-Bus messages, and looking things
// up in it.
#include "ble/bluez_tree.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>

using blePlatform::Bytes;

namespace bluez {

// Keys of the inner map of the object tree. They are matched exactly, case included, unlike UUIDs.
const char* const adapterInterface = "org.bluez.Adapter1";
const char* const deviceInterface = "org.bluez.Device1";
const char* const serviceInterface = "org.bluez.GattService1";
const char* const characteristicInterface = "org.bluez.GattCharacteristic1";

namespace {

// Looks at the variant's signature without consuming anything, then takes the branch for that
// type. A branch that succeeds moves past the whole variant, which lets readDictionary leave the
// entry afterwards.
int readVariant(sd_bus_message* message, PropertyValue& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(message, &type, &contents);
    // A peek answers 0 at the end of the message or container. A value is due here, so that counts
    // as a malformed message.
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    const std::string signature = contents ? contents : "";
    if (signature == "b") {
        // sd-bus writes a D-Bus boolean as an int, so a bool variable here would be overrun.
        int value = 0;
        r = sd_bus_message_read(message, "v", "b", &value);
        out = value != 0;
    } else if (signature == "s" || signature == "o") {
        const char* text = nullptr;
        r = sd_bus_message_read(message, "v", signature.c_str(), &text);
        // The text belongs to the message, so it is copied to outlive it.
        out = std::string(text ? text : "");
    } else if (signature == "ay") {
        const void* bytes = nullptr;
        size_t size = 0;
        r = sd_bus_message_enter_container(message, 'v', "ay");
        // The pointer leads into the message's own memory; the bytes are copied below, and the
        // pointer is used only when the size is not zero.
        if (r >= 0) r = sd_bus_message_read_array(message, 'y', &bytes, &size);
        if (r >= 0) r = sd_bus_message_exit_container(message);
        const uint8_t* first = static_cast<const uint8_t*>(bytes);
        out = size ? Bytes(first, first + size) : Bytes();
    } else if (signature.size() == 1 && std::strchr("ynqiuxt", signature[0])) {
        r = sd_bus_message_enter_container(message, 'v', signature.c_str());
        int64_t value = 0;
        if (r >= 0) {
            // sd-bus writes just as many bytes as the type is wide, so the value must be read back
            // through the member of the same type. An 'n' of -60 is stored as 0xFFC4: read as
            // int16_t it stays -60, read as uint16_t it would be 65476.
            union {
                uint8_t y;
                int16_t n;
                uint16_t q;
                int32_t i;
                uint32_t u;
                int64_t x;
                uint64_t t;
            } number{};
            r = sd_bus_message_read_basic(message, signature[0], &number);
            switch (signature[0]) {
                case 'y': value = number.y; break;
                case 'n': value = number.n; break;
                case 'q': value = number.q; break;
                case 'i': value = number.i; break;
                case 'u': value = number.u; break;
                case 'x': value = number.x; break;
                default: value = int64_t(number.t); break;
            }
        }
        if (r >= 0) r = sd_bus_message_exit_container(message);
        out = value;
    } else if (signature == "as") {
        std::vector<std::string> strings;
        r = sd_bus_message_enter_container(message, 'v', "as");
        if (r >= 0) r = readStrings(message, strings);
        if (r >= 0) r = sd_bus_message_exit_container(message);
        out = std::move(strings);
    } else {
        // Skipping still consumes the value, so the entries after it can be read. The name stays
        // in the map, but the typed lookups below treat it as absent.
        r = sd_bus_message_skip(message, "v");
        out = std::monostate{};
    }
    return r;
}

// An array of dictionary entries, "a{" + entry + "}": reads each key (a
// string or an object path) and hands it to `readValue`, which reads the value.
int readDictionary(sd_bus_message* message, const char* entry, const std::function<int(const char* key)>& readValue) {
    // For the entry "sv" this gives "{sv}", the element type that sd-bus expects when entering the
    // array.
    const std::string array = std::string("{") + entry + "}";
    int r = sd_bus_message_enter_container(message, 'a', array.c_str());
    if (r < 0) return r;
    // The first letter of the entry is the key's type: "s" for "sv", "o" for "oa{sa{sv}}".
    const char keyType[2] = {entry[0], 0};
    // Entering answers 1 for an entry, 0 at the end of the array and a negative errno on failure,
    // so the last two are told apart after the loop.
    while ((r = sd_bus_message_enter_container(message, 'e', entry)) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(message, keyType, &key)) < 0) return r;
        // `readValue` must consume the whole value, because sd-bus refuses to leave an entry that
        // is only partly read.
        if ((r = readValue(key)) < 0) return r;
        if ((r = sd_bus_message_exit_container(message)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(message);
}

}  // namespace

// Merges into `out`: a name already there gets the new value, and names not in the message stay.
// After a failure, entries read so far remain.
int readProperties(sd_bus_message* message, Properties& out) {
    return readDictionary(message, "sv", [&](const char* name) { return readVariant(message, out[name]); });
}

// An interface already in `out` keeps the properties that the message does not mention, as
// readProperties merges too.
int readInterfaces(sd_bus_message* message, Interfaces& out) {
    return readDictionary(message, "sa{sv}", [&](const char* name) { return readProperties(message, out[name]); });
}

// The answer of GetManagedObjects.
int readTree(sd_bus_message* message, ObjectTree& out) {
    return readDictionary(message, "oa{sa{sv}}", [&](const char* path) { return readInterfaces(message, out[path]); });
}

// Appends to `out` without clearing it. sd-bus allocates the list and each string for the caller,
// so each string is freed once copied, and the list itself last.
int readStrings(sd_bus_message* message, std::vector<std::string>& out) {
    char** strings = nullptr;
    int r = sd_bus_message_read_strv(message, &strings);
    if (r < 0) return r;
    for (char** s = strings; s && *s; ++s) {
        out.emplace_back(*s);
        free(*s);
    }
    free(strings);
    return r;
}

std::string upperUuid(const std::string& uuid) {
    std::string out = uuid;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Compares text only: a short UUID such as "180d" does not equal its 128-bit form.
bool sameUuid(const std::string& a, const std::string& b) { return upperUuid(a) == upperUuid(b); }

// The pointer leads into `tree` and stays valid until that entry is erased or the tree goes;
// adding other entries does not move it. Null means that the path or the interface is absent.
const Properties* findInterface(const ObjectTree& tree, const std::string& path, const char* interface) {
    auto object = tree.find(path);
    if (object == tree.end()) return nullptr;
    auto properties = object->second.find(interface);
    return properties == object->second.end() ? nullptr : &properties->second;
}

// A missing property, one of another type and an empty string all give "".
std::string stringProperty(const Properties& properties, const char* name) {
    auto found = properties.find(name);
    if (found == properties.end()) return "";
    const std::string* text = std::get_if<std::string>(&found->second);
    return text ? *text : "";
}

bool boolProperty(const Properties& properties, const char* name, bool otherwise) {
    auto found = properties.find(name);
    if (found == properties.end()) return otherwise;
    const bool* value = std::get_if<bool>(&found->second);
    return value ? *value : otherwise;
}

// One type check is enough, because readVariant widens every integer type to int64_t. A boolean is
// not converted and gives `otherwise`.
int64_t intProperty(const Properties& properties, const char* name, int64_t otherwise) {
    auto found = properties.find(name);
    if (found == properties.end()) return otherwise;
    const int64_t* value = std::get_if<int64_t>(&found->second);
    return value ? *value : otherwise;
}

bool hasString(const Properties& properties, const char* name, const std::string& text) {
    auto found = properties.find(name);
    if (found == properties.end()) return false;
    const auto* strings = std::get_if<std::vector<std::string>>(&found->second);
    if (!strings) return false;
    for (const auto& s : *strings)
        if (upperUuid(s) == upperUuid(text)) return true;
    return false;
}

// The slash check keeps siblings with a common prefix apart: below "/org/bluez/hci0" (15
// characters), "/org/bluez/hci0/dev" has '/' at index 15 and passes, while "/org/bluez/hci01/dev"
// has '1' there and fails. A path is not below itself.
bool isBelow(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

}  // namespace bluez
