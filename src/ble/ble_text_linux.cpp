/*
 * Linux wording for the place where Bluetooth is set up.
 */
#include "ble/ble_text.h"

const char* bluetoothSettingsPlace() { return "the system's Bluetooth settings (or with bluetoothctl)"; }
