#pragma once
// The build's identity, fixed when the program is built: the version text and the build time text.
// Both appear in the start banner; the version also names crash dumps.

#define KYR_BUILDER_VERSION "31.2191"
#define KYR_BUILDER_TIMESTAMP "2013-11-21 18:40:54"
