#pragma once

// Registers the console's compiled-in resources (pictures, style sheet, SQL scripts).
// The console is a static library, so its resources are registered by this call and not by
// a static initializer, which the linker could drop. Safe to call more than once.
void kolvInitResources();
