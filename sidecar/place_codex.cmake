# cmake -DSOURCE=... -DDEST=... -DSHA256=... -P place_codex.cmake
file(SHA256 ${SOURCE} digest)
if(NOT digest STREQUAL SHA256)
  message(FATAL_ERROR "The Codex CLI at ${SOURCE} is not the pinned release (sha256 ${digest})")
endif()
file(REMOVE ${DEST})
file(CREATE_LINK ${SOURCE} ${DEST} RESULT linked COPY_ON_ERROR)
