// The version marker every build of the daemon carries in a section of its own: a fixed text and the
// build's version, NUL-padded to a fixed size. An update reads the version of a downloaded executable
// from its bytes before that executable may replace the running one.
#pragma once

#define PEXA_DAEMON_VERSION "0.2.12"
#define PEXA_VERSION_MARKER_SECTION ".quorvane.version"
#define PEXA_VERSION_MARKER_MAGIC "quorvane-pexa-version"
#define PEXA_VERSION_MARKER_SIZE 64

// Defines the marker of a build of `version` (a string literal) in the marker section.
#define PEXA_DEFINE_VERSION_MARKER(version)                                                       \
  extern "C" __attribute__((section(PEXA_VERSION_MARKER_SECTION), used)) const char               \
      pexa_version_marker[PEXA_VERSION_MARKER_SIZE] = PEXA_VERSION_MARKER_MAGIC "\0" version
