#pragma once
// What the fake tells the test, in the folder named by ZQW_FAKE_WINRT_DIR
// (a Windows path; nothing is written when it is unset):
// - state.txt, rewritten (whole, by rename) shortly after every change:
//     class <name> created=<n> destroyed=<n> addref=<n> release=<n>
//     live <id> <class> refs=<n> <state>
//     count <what> <n>
//   The test runs until it is killed, so this file, not an exit, tells what
//   was released.
// - calls.txt: one line per call into the fake, with the time, for reading
//   what the program did.
// - frames.txt: one line per ECG frame raised on the data characteristic:
//     <frame> <first sample index> <sample count> <raise time, µs since 1970>
// - ecg.txt: the looped ECG recording the frames carry, one value a line.
#include <cstdint>
#include <string>

namespace fakewinrt {

// The folder, with a trailing backslash; empty when reports are off.
const std::wstring& reportFolder();

// Microseconds since 1970 (the system's precise wall clock, which under
// wine is the host's own clock).
int64_t unixMicros();

void countCreated(const char* className);
void countDestroyed(const char* className);
void countAddRef(const char* className);
void countRelease(const char* className);
// Adds one to a named counter of the report.
void count(const std::string& what);
// The report is due to be rewritten.
void reportChanged();

void trace(const std::string& line);
void recordFrame(uint64_t frame, uint64_t firstSample, int samples, int64_t raisedMicros);

}  // namespace fakewinrt
