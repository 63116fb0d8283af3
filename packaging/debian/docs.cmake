# CPack pre-build script: the Debian documentation every package carries
# (copyright, compressed changelog), placed into the staged package only, so a
# per-user install gets none of it.
set(_doc "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${_doc}")
file(COPY_FILE "${CPACK_QUINSELY_DEBIAN_DOCS}/copyright" "${_doc}/copyright")
# (CPACK_QUINSELY_DEBIAN_DOCS: the configured copies; CPack passes on CPACK_ variables.)
# gzip -9n: best compression and no time stamp, as Debian policy asks.
execute_process(COMMAND gzip -9nc "${CPACK_QUINSELY_DEBIAN_DOCS}/changelog"
                OUTPUT_FILE "${_doc}/changelog.gz" RESULT_VARIABLE _zipped)
if(NOT _zipped EQUAL 0)
  message(FATAL_ERROR "cannot compress the Debian changelog")
endif()
file(CHMOD "${_doc}/copyright" "${_doc}/changelog.gz"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
