// Source of the object library that holds the test programs' shared precompiled header.
