// What every module built on the binding layer arranges once, when it is first imported.
#pragma once

namespace tolm {

// Registers the exit function that records which thread ends the interpreter (so that no other
// thread touches Python from then on), and makes long walks outside a run (a conversion, a
// rendering) give way to Ctrl-C as runs do.
void prepare_module_lifecycle();

}  // namespace tolm
