// Assertions that hold in production builds too.
#pragma once

// Nothing when Condition holds; otherwise prints "Broken Promise" and raises
// Exception with that message.
void Promise(bool Condition);
