// The commit: writes the compiled model into the open database as one new
// component, all or nothing.
#pragma once

#include <cstdint>

#include "mifc/mif_model.h"
#include "mifc/mifc.h"

// Numbers the enumerations the stored groups' attributes use: use counts and a
// serial 1, 2, ... in order of first use (groups by ascending ID, attributes by
// ascending ID).
void mif_number_enums(mif_model& m);

// Writes the model. On success returns true and the new component ID in *id. On
// failure (a database fault, no memory, no component ID left in the slot table)
// returns false and leaves the database as it was before the call: every record
// written is zeroed again and the allocation cursor, the slot entry and the ID
// counter are put back. The component is reachable only once its last record is
// written (one slot write at the very end).
//
// Without `lock` the caller holds its lock over the database for the whole call.
// With one, the commit takes it (lock->take) before its first step and gives it up
// (lock->give) after its last, and in between after every step of about
// MIF_COMMIT_STEP_MS; the caller must keep other commands from allocating or
// freeing space or ids until the call returns (see the step points in
// mif_commit.cpp for what holds between steps).
bool mif_commit(std::uint32_t* id, const mif_db_lock* lock = nullptr);
// Times the last commit gave the lock up between steps.
int mif_commit_steps();
// Test hook: the length of a step (0: a step at every step point checked, which
// is every 16th; negative: back to MIF_COMMIT_STEP_MS).
void mif_commit_step_ms(int ms);

// Test and fuzz hook: make the n-th database operation of the next commits fail
// (counting from 1; 0 turns it off). Returns how many operations the last commit
// made.
void mif_commit_fail_at(int n);
int mif_commit_operations();
