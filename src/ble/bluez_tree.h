#pragma once
// BlueZ's object tree as the link keeps a copy of it: the objects by path,
// their interfaces and the properties the link reads; how it is read from
// D-Bus messages, and how things are looked up in it.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "ble/ble_platform.h"

namespace bluez {

// The property types the link reads; every other type is kept as monostate.
// Integers of every width are kept as int64_t; string arrays ("as") as vectors.
using PropertyValue = std::variant<std::monostate, bool, std::string, blePlatform::Bytes, int64_t, std::vector<std::string>>;
using Properties = std::map<std::string, PropertyValue>;
using Interfaces = std::map<std::string, Properties>;  // by interface name
using ObjectTree = std::map<std::string, Interfaces>;  // by object path

extern const char* const adapterInterface;
extern const char* const deviceInterface;
extern const char* const serviceInterface;
extern const char* const characteristicInterface;

// Readers of message arguments; each answers a negative errno on failure.
int readProperties(sd_bus_message* message, Properties& out);  // a{sv}
int readInterfaces(sd_bus_message* message, Interfaces& out);  // a{sa{sv}}
int readTree(sd_bus_message* message, ObjectTree& out);        // a{oa{sa{sv}}}, from GetManagedObjects
int readStrings(sd_bus_message* message, std::vector<std::string>& out);  // as

// Upper-case form of a UUID, the layer's form.
std::string upperUuid(const std::string& uuid);
bool sameUuid(const std::string& a, const std::string& b);

// Helpers for reading the object tree.
const Properties* findInterface(const ObjectTree& tree, const std::string& path, const char* interface);
std::string stringProperty(const Properties& properties, const char* name);
bool boolProperty(const Properties& properties, const char* name, bool otherwise);
int64_t intProperty(const Properties& properties, const char* name, int64_t otherwise);
bool hasString(const Properties& properties, const char* name, const std::string& text);  // in a string array, any case
// True when `path` lies below `parent` in the object tree.
bool isBelow(const std::string& path, const std::string& parent);

}  // namespace bluez
