// Declarations shared by the support layer's own sources only.
#pragma once

// Keeps the last component of argv0 as the name messages are prefixed with.
void tvk_set_program_name(const char* argv0);

// Silences tvk_message (true) or lets it print (false).
void tvk_set_quiet(bool quiet) noexcept;
