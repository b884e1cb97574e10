#pragma once
// The routes that drive a session: markers, the Bluetooth link, the
// recording lists, the status, and starting, seeking, stopping and saving.
#include "server/http.h"

void route_mark(Request& r);
void route_bt_available(Request& r);
void route_recordings(Request& r);
void route_scan(Request& r);
void route_status(Request& r);
void route_seek(Request& r);
void route_start_replay(Request& r);
void route_start_live(Request& r);
void route_stop(Request& r);
void route_save(Request& r);
