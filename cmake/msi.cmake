# Makes the Windows installer: the files staged (and stripped) in STAGE,
# cmake/windows/sunras.wxs.in configured for the architecture, wixl run on
# it, and then the tables wixl does not write added with msibuild: the
# codec's self-registration (SelfReg: DllRegisterServer at install,
# DllUnregisterServer at removal) and the PATH entry (Environment: the
# folder appended to the system PATH, and that part taken out again at
# removal), with their actions in the install sequence.
#   cmake -DSOURCE_DIR=... -DSTAGE=... -DOUT=... -DARCH=x86_64|i686 -DVERSION=...
#         -DWIXL=... -DMSIBUILD=... -DSTRIP=... -DFILES="a|b|..." -P msi.cmake
string(REPLACE "|" ";" FILES "${FILES}")
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
foreach(f IN LISTS FILES)
  file(COPY ${f} DESTINATION ${STAGE})
endforeach()
file(GLOB binaries ${STAGE}/*.exe ${STAGE}/*.dll)
foreach(b IN LISTS binaries)
  execute_process(COMMAND ${STRIP} ${b} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(SUNRAS_VERSION ${VERSION})
# The two architectures differ in their folder and their codes: the
# upgrade code and the components' IDs end in the bits, so that both
# installers can be installed side by side.
if(ARCH STREQUAL "x86_64")
  set(SUNRAS_MSI_BITS 64)
  set(SUNRAS_MSI_WIN64 yes)
  set(SUNRAS_MSI_PROGRAM_FILES ProgramFiles64Folder)
  set(wixl_arch x64)
else()
  set(SUNRAS_MSI_BITS 32)
  set(SUNRAS_MSI_WIN64 no)
  set(SUNRAS_MSI_PROGRAM_FILES ProgramFilesFolder)
  set(wixl_arch x86)
endif()
set(SUNRAS_MSI_UPGRADE 6E1F2B9C-3A51-4D6E-9E0B-7C2A1F4D5E${SUNRAS_MSI_BITS})
set(SUNRAS_MSI_GUID_PREFIX 6E1F2B9C-3A51-4D6E-9E0B-7C2A1F4D${SUNRAS_MSI_BITS})
configure_file(${SOURCE_DIR}/cmake/windows/sunras.wxs.in ${STAGE}/sunras.wxs @ONLY)
file(REMOVE ${OUT})
execute_process(COMMAND ${WIXL} -a ${wixl_arch} -o ${OUT} sunras.wxs WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)
set(queries
  "CREATE TABLE `SelfReg` (`File_` CHAR(72) NOT NULL, `Cost` SHORT PRIMARY KEY `File_`)"
  "INSERT INTO `SelfReg` (`File_`, `Cost`) VALUES ('sunras_wic.dll', 0)"
  "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
  "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('SelfUnregModules', 2200)"
  "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
  "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
  "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('SelfRegModules', 6500)")
foreach(q IN LISTS queries)
  execute_process(COMMAND ${MSIBUILD} ${OUT} -q "${q}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# Its value holds a semicolon, which a list of queries would split.
execute_process(COMMAND ${MSIBUILD} ${OUT} -q
  "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', 'PathEntry')"
  COMMAND_ERROR_IS_FATAL ANY)
