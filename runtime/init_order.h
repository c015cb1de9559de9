// The order in which the image's statics are built when it is loaded; they are destroyed in
// the reverse order. The kernel is told first that the image begins, then the standard
// streams, then the runtime's statics in this order, and last the application unit (which
// carries no priority and so comes after all of these). Do not reorder.
#pragma once

#define ZEMRA_INIT_ORDER(priority) __attribute__((init_priority(priority)))

#define ZEMRA_INIT_BEGIN_IMAGE 101
#define ZEMRA_INIT_STANDARD_STREAMS 102
#define ZEMRA_INIT_C_STREAMS 103  // an image's C stdio streams over the console
#define ZEMRA_INIT_REQUEST_TABLE 110
#define ZEMRA_INIT_SYSTEM_PROXIES 120
#define ZEMRA_INIT_SAME_OBJECT_CALLS 130
#define ZEMRA_INIT_MAPPING_TABLE 140
#define ZEMRA_INIT_UNIT_ALLOCATOR 150
#define ZEMRA_INIT_REGION_POOL 160
