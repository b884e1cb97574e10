#pragma once
// The routes that bring files from the browser: a folder copied file by file
// into the upload folder and run as a batch, and the import of one file as a
// replay (raw ECG) or a one-recording batch (Kubios export).
#include <string>

#include "server/http.h"

// The parts of an uploaded file's relative path that are safe below a folder,
// joined by "/": backslashes separate parts too; control bytes and ":" are
// removed; empty, "." and ".." parts are dropped. "" when nothing is left.
std::string sanitize_rel_path(const std::string& rel);

void route_batch_new(Request& r);
void route_batch_upload(Request& r);
void route_batch_run(Request& r);
void route_import(Request& r);
