#pragma once
// The batch job's input and its pure pieces: which files of a folder are
// recordings, how they group into one job per person, and the per-person
// logpower CSV text (BatchRecording is in report/batch_report_pdf.h).
// Engine::start_batch and Engine::batch_worker
// (engine/engine.h) do the threads, the locking and the files.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/markers.h"
#include "report/batch_report_pdf.h"

class Engine;

struct BatchJob {
    Engine* engine = nullptr;  // used to publish progress
    std::string folder;        // the folder to scan
    double cycle_seconds = 0;
    std::string sex;           // "M" or "F"
    int32_t age = 0;
    double indur = 0;
    double outdur = 0;
    double import_fs = 130.0;  // sample rate assumed for raw ECG files
    bool single = false;       // every file belongs to one person
    std::string name;          // the person's name when `single`; "" gives "import"
};

// One person: a name and the full paths of the recordings, in byte order.
struct BatchGroup {
    std::string name;
    std::vector<std::string> files;
};

// True for a file name (no folder) that the batch takes as a recording:
// ".txt" without "hrv" in its name, or ".csv", neither a markers file nor an
// earlier logpower CSV; the tests ignore ASCII case.
bool is_batch_recording_name(const std::string& file_name);

// Walks `folder` and its sub-folders (links to folders are not followed,
// unreadable folders are skipped) and groups the recordings: one group per
// parent folder in byte order of the folders' paths, named after that folder
// ("recording" when its name is empty); with `single`, one group of all files
// named `single_name` ("import" when empty). No group when nothing is found;
// nothing at all when `folder` is not a folder.
std::vector<BatchGroup> scan_batch_folder(const std::string& folder, bool single, const std::string& single_name);


// The per-person logpower CSV with LF line ends (the writer turns them into
// CR LF): a "cycle" column, one column per recording, marker columns when any
// recording has markers, and a closing "pow" row of the means.
std::string batch_logpower_csv(const std::vector<BatchRecording>& records, double cycle_seconds);
