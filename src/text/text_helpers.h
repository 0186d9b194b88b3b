// In-place clean-up of a NUL-terminated line of text. Each returns the pointer
// it was given. Only the space character (32) counts as a space, and only the
// ASCII letters change case.
#pragma once

namespace tavrin {

// Removes one LF from the end of the text, if it ends in one; a CR before it
// stays.
char* StripNewline(char* text);

// Removes the spaces at both ends of the text.
char* TrimSpaces(char* text);

// Upper-cases the first character of every space-separated word and
// lower-cases the rest of it. A digit or punctuation mark at a word's start
// stays as it is but still counts as the word's first character.
char* CapitalizeWords(char* text);

}  // namespace tavrin
