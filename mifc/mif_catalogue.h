// The compiler's message catalogue: the texts DMI0100 to DMI0224, by id 0 to 124.
// Each is a printf format with two %d, line then column.
#pragma once

inline constexpr int MIF_CATALOGUE_SIZE = 125;

// The text of catalogue id `id`, or nullptr when there is none.
const char* mif_catalogue_string(int id);
