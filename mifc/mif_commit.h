// The commit: writes the compiled model into the open database as one new
// component, all or nothing.
#pragma once

#include <cstdint>

#include "mifc/mif_model.h"

// Numbers the enumerations the stored groups' attributes use: use counts and a
// serial 1, 2, ... in order of first use (groups by ascending ID, attributes by
// ascending ID).
void mif_number_enums(mif_model& m);

// Writes the model. On success returns true and the new component ID in *id. On
// failure (a database fault, no memory, no component ID left in the slot table)
// returns false and leaves the database as it was before the call: every record
// written is zeroed again and the allocation cursor, the slot entry and the ID
// counter are put back.
bool mif_commit(std::uint32_t* id);

// Test and fuzz hook: make the n-th database operation of the next commits fail
// (counting from 1; 0 turns it off). Returns how many operations the last commit
// made.
void mif_commit_fail_at(int n);
int mif_commit_operations();
