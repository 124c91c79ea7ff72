// Compiled once; its precompiled headers serve every test binary.
