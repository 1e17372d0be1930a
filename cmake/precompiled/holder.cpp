// A source for the targets that hold the precompiled headers: each header is
// compiled with the options of its holder, and a source takes a precompiled
// header only when it is compiled with the same options.
int zelko_precompiled_holder() { return 0; }
