#pragma once
// The routes that start the background jobs and report their progress.
#include "server/http.h"

void route_export(Request& r);
void route_export_status(Request& r);
void route_tfr(Request& r);
void route_tfr_status(Request& r);
void route_tfr_images(Request& r);
void route_batch_start(Request& r);
void route_batch_status(Request& r);
