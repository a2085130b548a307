// The precompiled header of libraries needs a library of its own to be built in; this file
// gives it something to compile.
