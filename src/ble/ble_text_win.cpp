/*
 * Windows wording for the place where Bluetooth is set up.
 */
#include "ble/ble_text.h"

const char* bluetoothSettingsPlace() { return "Windows Bluetooth settings"; }
