#pragma once

// Makes sure that standard input, output and error each hold an open descriptor before any
// file is opened. A stream that was closed gets one on which every write fails, so that its
// text can never land in a file that happened to take its number, and its failure shows.
void keepStandardStreamsApart();
