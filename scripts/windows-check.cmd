@echo off
rem A five-minute check of the Quibex board tools on this machine, with one board plugged in
rem and the IDE closed: runs windows-check.ps1 beside it (see the README of the tools).
powershell -NoProfile -ExecutionPolicy Bypass -File "%~dp0windows-check.ps1" -Tools "%~dp0." %*
set status=%errorlevel%
pause
exit /b %status%
