// The precompiled header shared by the test files is built with this file;
// it needs no code of its own.
