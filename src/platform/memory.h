// The process's heap policy for the data loops.
#pragma once

namespace zkplat {

// Keeps freed buffers of the data loops in the heap for the next ones. The layered reader
// allocates and frees buffers of a few hundred KiB for every step of a stream; by default
// the C library maps each of them anew (from 128 KiB on) or hands the freed top of a
// thread's heap back to the system, so every page of every step faults in again. With
// this, buffers below 4 MiB come from the heap and up to 16 MiB of free heap is kept.
// Called once at the start of a program, before its threads.
void KeepFreedBuffersForReuse();

}  // namespace zkplat
