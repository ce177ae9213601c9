# What a clean build and a rebuild cost, kept down without touching the
# product's code generation.

# lld links several times faster than the default linker (a test program
# in under half a second instead of two); without it the default one links.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" KVR_HAVE_LLD)
if(KVR_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Code that never ships (the tests, the fixture writers and the build tools
# that run them) is compiled for debugging rather than for speed, with line
# tables only: -O2 and full debug information cost about twice the compile
# time, and a failure's backtrace still names functions, files and lines.
# The product keeps RelWithDebInfo; other build types are left as chosen.
set(KVR_LEAN_DEBUG "$<$<CONFIG:RelWithDebInfo>:-Og;-g1>")
# Called at the top of a folder, it applies to every target below it.
macro(kvr_lean_debug_folder)
  add_compile_options("${KVR_LEAN_DEBUG}")
endmacro()
