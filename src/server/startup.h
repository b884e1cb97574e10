#pragma once
// Program start: folders, sample recordings, report logo, port, banner.
#include <functional>
#include <string>

struct StartupFolders {
    std::string base;      // resource base folder (web/ and sample_data/ below it)
    std::string web_root;  // where the page and its media are served from
    std::string data_dir;  // the user's data folder
};

// Chooses the three folders from the environment (`env` returns null for an
// unset variable), the program's folder and which page files can be read.
StartupFolders choose_folders(const std::function<const char*(const char*)>& env, const std::string& program_dir,
                              const std::function<bool(const std::string&)>& readable);

// Creates the data sub-folders and refreshes the sample recordings in
// data/sample_data from base/sample_data, else from the built-in copies.
void prepare_data_folder(const std::string& base, const std::string& data);

// Width and height from a JPEG's start-of-frame segment; false when none is found.
bool jpeg_frame_size(const std::string& bytes, int& width, int& height);

// Loads the report logo from the web folder, else the built-in one, and
// prints the "Report logo loaded" line when it has a size.
void load_report_logo(const std::string& web_root);

// The first port to try, from the command line. False for anything that is
// not a port number from 1 to 65535.
bool parse_port_argument(const char* text, int& port);

// The whole program; returns only when no port can be bound (or the port
// argument is bad), with the exit code.
int run_program(int argc, char** argv);
