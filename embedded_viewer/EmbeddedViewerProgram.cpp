// The viewer program, carried byte for byte as the library's raw-data resource "CLIENT".
// VELMO_CLIENT_PROGRAM names the program file at build time; without one the resource is empty.
// The symbols are hidden: each library that links this object has its own copy.

#ifdef VELMO_CLIENT_PROGRAM
#define VELMO_CLIENT_INCBIN ".incbin \"" VELMO_CLIENT_PROGRAM "\"\n"
#else
#define VELMO_CLIENT_INCBIN ""
#endif

__asm__(
    ".pushsection .rodata.velmo_resource_CLIENT,\"a\"\n"
    ".balign 16\n"
    ".global velmo_resource_CLIENT_start\n"
    ".hidden velmo_resource_CLIENT_start\n"
    "velmo_resource_CLIENT_start:\n" VELMO_CLIENT_INCBIN
    ".global velmo_resource_CLIENT_end\n"
    ".hidden velmo_resource_CLIENT_end\n"
    "velmo_resource_CLIENT_end:\n"
    ".popsection\n");
