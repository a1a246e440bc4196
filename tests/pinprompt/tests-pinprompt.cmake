# pinprompt: the class-level dialog tests, and the outside caller that loads the library with
# dlopen, on the offscreen platform and once under Xvfb with screenshots.

mv_add_test(NAME pinprompt_dialogs_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pinprompt_dialogs.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dialogending.h ${CMAKE_CURRENT_LIST_DIR}/dialogending.cpp
  LIBS pinprompt
  TIMEOUT 120)

mv_add_test(NAME pinprompt_caller_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pinprompt_caller.cpp
          ${CMAKE_CURRENT_LIST_DIR}/promptdriver.h ${CMAKE_CURRENT_LIST_DIR}/promptdriver.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dialogending.h ${CMAKE_CURRENT_LIST_DIR}/dialogending.cpp
  LIBS ${CMAKE_DL_LIBS} Threads::Threads
  ENV "PINPROMPT_LIB=$<TARGET_FILE:pinprompt>"
  TIMEOUT 180)
# The caller sees only the public header; the library itself is loaded at run time.
target_include_directories(pinprompt_caller_test PRIVATE ${PROJECT_SOURCE_DIR}/pinprompt)
add_dependencies(pinprompt_caller_test pinprompt)

# The same caller on a real X display under a window manager, with a screenshot of each
# dialog; there the user's answers go through the X server (xdotool). A bare display can hide
# windows that paint nothing or take no input. The dialogs need no OpenGL; leaving it out
# keeps the software GL driver (and its leaks) out of the process.
set(PINPROMPT_SHOTS ${CMAKE_CURRENT_BINARY_DIR}/pinprompt-shots)
file(MAKE_DIRECTORY ${PINPROMPT_SHOTS})
mv_add_script_test(NAME pinprompt_caller_xvfb_test XVFB TIMEOUT 240
  SCRIPT ${PROJECT_SOURCE_DIR}/scripts/with-openbox.sh ARGS $<TARGET_FILE:pinprompt_caller_test>
  ENV PINPROMPT_LIB=$<TARGET_FILE:pinprompt> PINPROMPT_SHOTS=${PINPROMPT_SHOTS})

# A caller without a toolkit that ends during a prompt, forks, exits from a thread of its own,
# or has no platform to show one on; one process per case.
add_executable(pinprompt_outside_caller ${CMAKE_CURRENT_LIST_DIR}/outside_caller.cpp)
mv_project_target(pinprompt_outside_caller)
target_include_directories(pinprompt_outside_caller PRIVATE ${PROJECT_SOURCE_DIR}/pinprompt)
target_link_libraries(pinprompt_outside_caller PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
add_dependencies(pinprompt_outside_caller pinprompt)

mv_add_script_test(NAME pinprompt_exit_xvfb_test XVFB TIMEOUT 600
  SCRIPT ${PROJECT_SOURCE_DIR}/scripts/with-openbox.sh
  ARGS bash ${CMAKE_CURRENT_LIST_DIR}/outside_caller_checks.sh exit $<TARGET_FILE:pinprompt_outside_caller>
  ENV PINPROMPT_LIB=$<TARGET_FILE:pinprompt>)
mv_add_script_test(NAME pinprompt_host_shapes_xvfb_test XVFB TIMEOUT 300
  SCRIPT ${PROJECT_SOURCE_DIR}/scripts/with-openbox.sh
  ARGS bash ${CMAKE_CURRENT_LIST_DIR}/outside_caller_checks.sh host-shapes $<TARGET_FILE:pinprompt_outside_caller>
  ENV PINPROMPT_LIB=$<TARGET_FILE:pinprompt>)
# A host in C built three ways: as PIE with unwind tables (stated, whatever the compiler's
# default), without PIE and taking exit's address, and without unwind tables. Each one exits
# while a prompt is up, asks for a prompt from an exit handler and asks for an ordinary one.
set(PINPROMPT_EXIT_HOSTS)
foreach(build pie nopie nounwind)
  set(host pinprompt_exit_host_${build})
  add_executable(${host} ${CMAKE_CURRENT_LIST_DIR}/exit_host.c)
  mv_project_target(${host})
  target_include_directories(${host} PRIVATE ${PROJECT_SOURCE_DIR}/pinprompt)
  target_link_libraries(${host} PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  add_dependencies(${host} pinprompt)
  if(MV_SANITIZE)
    # The library is C++: the sanitizer's C++ part, and the C++ runtime it stands on, must be
    # in the host for the library to load.
    set_target_properties(${host} PROPERTIES LINKER_LANGUAGE CXX)
  endif()
  list(APPEND PINPROMPT_EXIT_HOSTS $<TARGET_FILE:${host}>)
endforeach()
target_compile_options(pinprompt_exit_host_pie PRIVATE -fPIE -fasynchronous-unwind-tables)
target_link_options(pinprompt_exit_host_pie PRIVATE -pie)
set_target_properties(pinprompt_exit_host_nopie PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_compile_options(pinprompt_exit_host_nopie PRIVATE -fno-pie)
target_link_options(pinprompt_exit_host_nopie PRIVATE -no-pie)
target_compile_options(pinprompt_exit_host_nounwind PRIVATE -fno-asynchronous-unwind-tables -fno-unwind-tables)
mv_add_script_test(NAME pinprompt_host_builds_xvfb_test XVFB TIMEOUT 300
  SCRIPT ${PROJECT_SOURCE_DIR}/scripts/with-openbox.sh
  ARGS bash ${CMAKE_CURRENT_LIST_DIR}/outside_caller_checks.sh host-builds ${PINPROMPT_EXIT_HOSTS}
  ENV PINPROMPT_LIB=$<TARGET_FILE:pinprompt>)
mv_add_script_test(NAME pinprompt_no_platform_test TIMEOUT 120
  SCRIPT ${CMAKE_CURRENT_LIST_DIR}/outside_caller_checks.sh
  ARGS no-platform $<TARGET_FILE:pinprompt_outside_caller>
  ENV PINPROMPT_LIB=$<TARGET_FILE:pinprompt> XDG_RUNTIME_DIR=${MV_XDG_RUNTIME_DIR})

# What the exports' first check costs, against the unwinding it made before.
if(MV_BENCH)
  find_package(benchmark REQUIRED)
  mv_add_test(NAME pinprompt_exports_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_exports.cpp
    LIBS benchmark::benchmark ${CMAKE_DL_LIBS} Threads::Threads
    ENV "PINPROMPT_LIB=$<TARGET_FILE:pinprompt>"
    ARGS --benchmark_min_time=0.05
    TIMEOUT 120 LABELS bench)
  add_dependencies(pinprompt_exports_bench pinprompt)
endif()
