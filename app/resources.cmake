# The application's resource folder, laid out in the build tree as in an installed application:
#   resources/binaries/  hub-api, keelbay-v2-agent, syncthing, tailscaled, tailscale
#   resources/binaries/pgsql/BINDIR  naming the system's PostgreSQL tool folder
#   resources/frontend/  the hub's web client (web-client/), handed to hub-api as its static folder
# The application finds it as "../resources" from app/keel-bay-v2 in the build tree and as "resources" beside the
# installed executable. Tailscale is not packaged here: tailscaled and tailscale are the test stand-ins.
#
# The layout step runs once every folder is configured (the companion programs are defined after app/).
if(OSTREL_CORE_ONLY)
  return()
endif()

function(ostrel_lay_out_resources)
  set(res ${CMAKE_BINARY_DIR}/resources)
  set(bin ${res}/binaries)

  # PostgreSQL's tools: the newest of the system's versions, found at configure time.
  file(GLOB pg_bindirs LIST_DIRECTORIES true /usr/lib/postgresql/*/bin)
  list(SORT pg_bindirs COMPARE NATURAL)
  if(pg_bindirs)
    list(POP_BACK pg_bindirs pg_bindir)
    file(MAKE_DIRECTORY ${bin}/pgsql)
    file(WRITE ${bin}/pgsql/BINDIR "${pg_bindir}\n")
  else()
    message(WARNING "PostgreSQL tools not found under /usr/lib/postgresql: the embedded database cannot start")
  endif()

  set(links)
  set(deps)
  foreach(pair "hub-api=hub-api" "keelbay-v2-agent=keelbay-v2-agent" "tailscaled=tailscaled-standin"
               "tailscale=tailscale-standin")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 target)
    if(TARGET ${target})
      list(APPEND links COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${target}> ${bin}/${name})
      list(APPEND deps ${target})
      install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION bin/resources/binaries RENAME ${name})
    endif()
  endforeach()
  list(APPEND links COMMAND ${CMAKE_COMMAND} -E create_symlink /usr/bin/syncthing ${bin}/syncthing)

  set(web ${PROJECT_SOURCE_DIR}/web-client)
  if(EXISTS ${web})
    # Copied afresh, so that a file removed from the client leaves the resource folder too.
    list(APPEND links COMMAND ${CMAKE_COMMAND} -E rm -rf ${res}/frontend
                      COMMAND ${CMAKE_COMMAND} -E copy_directory ${web} ${res}/frontend)
  endif()
  add_custom_target(ostrel_resources ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bin} ${res}/frontend
    ${links}
    COMMENT "Laying out the resource folder"
    VERBATIM)
  if(deps)
    add_dependencies(ostrel_resources ${deps})
  endif()

  install(FILES ${bin}/pgsql/BINDIR DESTINATION bin/resources/binaries/pgsql OPTIONAL)
  install(DIRECTORY ${web}/ DESTINATION bin/resources/frontend OPTIONAL)
  install(CODE "file(CREATE_LINK /usr/bin/syncthing
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/resources/binaries/syncthing\" SYMBOLIC)")
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ostrel_lay_out_resources)
