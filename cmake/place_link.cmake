# cmake -DSOURCE=... -DDEST=... -P place_link.cmake
# DEST becomes a hard link to SOURCE (a copy where the file system has none).
file(REMOVE ${DEST})
file(CREATE_LINK ${SOURCE} ${DEST} COPY_ON_ERROR)
