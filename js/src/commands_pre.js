// Prepended to each command built for Node.
// - A file opened by name that is not a regular file (a FIFO, a shell's
//   <(...), a device) is read as a stream from where it stands, as the
//   native commands read it, rather than at a position of its own, which a
//   pipe refuses ("Invalid seek").
// - The standard streams that Module.closedStreams names (bin/run.js tells
//   which were closed when the process started; Node put /dev/null in
//   their place) fail every read and write with "Bad file descriptor", as
//   a closed stream does for the native commands.
Module['preRun'] = [function () {
  var open = FS.open;
  FS.open = function () {
    var stream = open.apply(this, arguments);
    try {
      if (stream.nfd !== undefined && !require('fs').fstatSync(stream.nfd).isFile()) stream.seekable = false;
    } catch (e) {
      // fstat of a file just opened does not fail; if it does, as it was.
    }
    return stream;
  };
  var closed = Module['closedStreams'] || [];
  if (closed.length > 0) {
    var read = FS.read;
    var write = FS.write;
    FS.read = function (stream) {
      if (closed.indexOf(stream.fd) >= 0) throw new FS.ErrnoError(ERRNO_CODES.EBADF);
      return read.apply(this, arguments);
    };
    FS.write = function (stream) {
      if (closed.indexOf(stream.fd) >= 0) throw new FS.ErrnoError(ERRNO_CODES.EBADF);
      return write.apply(this, arguments);
    };
  }
}];
