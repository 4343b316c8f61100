// Motion search module: tables and motion-vector cost.
#pragma once

#include <cstdint>

namespace quelvo {

void Init_Motion_Search_Module();
void release_motion_search_tables();

extern int64_t me_time_ms;         // motion-search milliseconds of the whole run
extern int64_t picture_me_time_ms; // of the current picture

} // namespace quelvo
