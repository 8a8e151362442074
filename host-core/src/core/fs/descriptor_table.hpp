#pragma once
// A table of open files of the calling thread's own.
#include <initializer_list>

namespace host::fs {

// Gives the calling thread a descriptor table of its own holding only the standard streams
// and `keep` (negative ones are passed over): threads that open and close many files at once
// otherwise all queue on the process's one table lock. Only for a thread that ends with its
// task: what it opens from then on is its own, and its copies of other descriptors are
// closed at once, so they never hold another thread's pipe or socket open. False when the
// system refused; the thread then goes on sharing the table.
bool own_descriptor_table(std::initializer_list<int> keep);

}  // namespace host::fs
