#pragma once
// What the shared libraries (ZemCommon, ZemCommunicateSwitch) show to their users. They are built
// with hidden symbol visibility: only what a public header marks with ZEM_EXPORT is part of their
// interface; helpers and the operating-system seams stay inside.
#define ZEM_EXPORT __attribute__((visibility("default")))
