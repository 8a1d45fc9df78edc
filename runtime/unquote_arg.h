// runtime/unquote_arg.h - the surrounding quotes of an option value, taken off.
#pragma once

// Removes one pair of surrounding double quotes (texts of 3 or more characters only), in a new
// copy. Null stays null. When the copy cannot be made, out_of_memory_text goes to standard
// error and the result is null (each program words its own failure).
char* unquote_arg(char* text, const char* out_of_memory_text);
