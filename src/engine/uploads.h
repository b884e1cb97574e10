#pragma once
// The work behind the upload and import routes: the upload folder that a
// folder is copied into before its batch, and the import of one posted file
// (raw ECG saved at 130 Hz and replayed, or a Kubios export run as a
// one-recording batch). Each function returns the reply JSON.
//
// A batch over the upload folder reads it while it runs, so nothing changes
// the folder or starts another batch then: those requests get the batch's
// refusal. One lock, taken before the Engine mutex, makes the test and the
// change one step.
#include <cstdint>
#include <string>

#include "engine/query_params.h"

class Engine;

// Engine::data_dir + "/_upload_tmp".
std::string upload_folder(Engine& e);

// Deletes the upload folder with everything in it and makes it again.
std::string clear_uploads(Engine& e);

// Stores `bytes` at `rel` below the upload folder, making its folders.
// `rel` must already be a safe relative path (sanitize_rel_path). A file
// that cannot be stored answers ok false with the system's reason.
std::string store_upload(Engine& e, const std::string& rel, const std::string& bytes);

// Applies the request's settings and starts a batch over the upload folder:
// one report when "mode" is "single", else one per folder of recordings,
// named by "batchname", else "patient", else "import".
std::string run_upload_batch(Engine& e, QueryParams& params);

// Imports one posted file named by "fname" (else "name", else
// "import.txt"); raw ECG is read at "fs" Hz (default 130). `seen_session` is
// the Engine's session_id when the request arrived: a raw import replaces
// that session, never one started while the file was being uploaded.
std::string import_file(Engine& e, const std::string& body, QueryParams& params, uint64_t seen_session);
