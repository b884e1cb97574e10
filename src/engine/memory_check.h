#pragma once
// Whether a time-frequency analysis fits into the memory the machine has
// now. Its two float power matrices take 320 x 4 bytes x 2 per sample
// (1.2 GB for an hour), and where the system overcommits, running out is a
// kill rather than an error; so the jobs ask first and refuse plainly.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/memory_platform.h"

// Bytes the analysis of `samples` ECG samples needs: the two matrices plus
// half again for the transform buffers of the workers, the copies and the
// images (an export of an hour peaks at 1.69 GB beside 1.20 GB of
// matrices; bench/export_memory_bench.cpp).
uint64_t tfr_memory_needed(uint64_t samples);

// Bytes the machine can give now without swapping (system dependent, see
// memory_platform_*.cpp); an override set for tests wins. nullopt when the
// system does not say, in which case nothing is refused.
std::optional<uint64_t> available_memory();

// Sets (or, with nullopt, clears) the figure available_memory returns, so
// that tests can show a refusal without allocating anything.
void override_available_memory(std::optional<uint64_t> bytes);

// Address space the analysis needs beyond its memory: every thread it runs
// on reserves a stack and, on first use, an allocator arena of its own
// (64 MiB each with glibc), which count against an address-space limit
// although they take little memory.
uint64_t tfr_address_space_needed(uint64_t samples);

// The process's address-space limit and what of it is in use; an override
// set for tests wins. nullopt when there is no limit.
std::optional<AddressSpaceLimit> address_space_limit();
void override_address_space_limit(std::optional<AddressSpaceLimit> limit);

// Empty when the analysis of `samples` samples at `fs` Hz fits into the
// memory available and into the address-space limit; otherwise the message
// that refuses it, with the recording's length and both figures. The jobs
// ask while they hold their turn (analysis_turns.h), so the figures count
// what every other running job holds.
std::string tfr_memory_refusal(uint64_t samples, double fs);

// The message for an analysis that ran out of memory all the same.
std::string tfr_out_of_memory(uint64_t samples, double fs);
