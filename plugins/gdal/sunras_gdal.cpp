// The GDAL driver SUNRAS (gdal_SUNRAS.so, a plugin GDAL loads from its
// plugin folder or GDAL_DRIVER_PATH), over libsunras's C API alone: Sun
// rasterfiles read as their pixels are (a bilevel band of 0 and 1 with white
// and black in its colour table, a palette band with the file's colour map,
// a grey band, or red, green and blue bands), a row at a time through the
// library's rows on demand; rows of files in the standard layout written in
// place when opened for update; and new files written by CreateCopy with
// the bytes csunras writes for the same pixels.
#include <sunras/sunras.h>

#include <gdal_pam.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sunras_formats.h"

namespace {

constexpr const char* kDriverName = "SUNRAS";

struct ctx_deleter {
  void operator()(sunras_ctx* c) const noexcept { sunras_ctx_free(c); }
};
struct rows_deleter {
  void operator()(sunras_rows* r) const noexcept { sunras_rows_close(r); }
};
struct vsi_closer {
  void operator()(VSILFILE* f) const noexcept { VSIFCloseL(f); }
};

// A read function over a file of GDAL's virtual file systems.
std::ptrdiff_t read_vsi(void* user, void* buffer, std::size_t size) {
  VSILFILE* f = static_cast<VSILFILE*>(user);
  const std::size_t got = VSIFReadL(buffer, 1, size, f);
  return got == 0 && VSIFEofL(f) == 0 ? -1 : static_cast<std::ptrdiff_t>(got);
}

int write_vsi(void* user, const void* data, std::size_t size) {
  return VSIFWriteL(data, 1, size, static_cast<VSILFILE*>(user)) == size ? 0 : -1;
}

// What a picture's kind gives GDAL: its bands and the format the library
// decodes them in.
// Red, green and blue samples into three planes: the loop the compiler
// turns into byte shuffles, on the best the processor offers.
__attribute__((target_clones("avx2", "ssse3", "default"))) void split_planes(const std::uint8_t* in, std::size_t n,
                                                                          std::uint8_t* red, std::uint8_t* green,
                                                                          std::uint8_t* blue) {
  for (std::size_t j = 0; j < n; ++j) {
    red[j] = in[3 * j];
    green[j] = in[3 * j + 1];
    blue[j] = in[3 * j + 2];
  }
}

int format_for(const sunras_info& info) {
  if (info.kind == SUNRAS_KIND_RGB) return SUNRAS_FORMAT_RGB8;
  if (info.kind == SUNRAS_KIND_INDEXED && info.map_grey != 0) return SUNRAS_FORMAT_GREY8;
  return SUNRAS_FORMAT_NATIVE;
}

class SunrasRasterBand;

class SunrasDataset final : public GDALPamDataset {
  friend class SunrasRasterBand;

 public:
  static int Identify(GDALOpenInfo* open);
  static GDALDataset* Open(GDALOpenInfo* open);
  static GDALDataset* CreateCopy(const char* filename, GDALDataset* source, int strict, char** options,
                                 GDALProgressFunc progress, void* progress_data);
  // Rows written since are in the file before the dataset goes.
  ~SunrasDataset() override { SunrasDataset::FlushCache(true); }

  CPLErr GetGeoTransform(double* transform) override;
  CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int w, int h, void* data, int buf_w, int buf_h, GDALDataType type,
                   int band_count, int* bands, GSpacing pixel_space, GSpacing line_space, GSpacing band_space,
                   GDALRasterIOExtraArg* extra) override;
  char** GetFileList() override;
  // The file's facts, in the domain SUNRAS, are the driver's own: never
  // written to GDAL's side file.
  char** GetMetadataDomainList() override;
  char** GetMetadata(const char* domain) override;
  const char* GetMetadataItem(const char* name, const char* domain) override;

 private:
  // Opens the rows of the file in `format`; false, with the message given
  // to GDAL, when the library refuses it.
  bool open_rows(int format);
  // Decodes row y into `block_`, unless it is there already.
  CPLErr load_block(int y);
  // Writes a window of bands in place, at full size from bytes, the rest
  // of each row as the file holds it; failures are given at once, not when
  // GDAL's blocks are written at the end.
  CPLErr write_window(int x, int y, int w, int h, const std::uint8_t* data, int band_count, const int* bands,
                      GSpacing pixel_space, GSpacing line_space, GSpacing band_space, bool from_block = false);
  // Whether the rows can be written in place; the message when not.
  bool writable() const;
  // Writes the row in `block_` to its place in the file as row y.
  CPLErr put_row(int y);
  // Decodes rows [first, first + n) into `out`, a row every row_bytes_,
  // opening the rows again for an earlier row where GDAL's own reading
  // serves the file.
  CPLErr decode_rows(std::uint32_t first, std::uint32_t n, std::uint8_t* out);
  // A window read at full size straight into the caller's buffer, past
  // GDAL's block cache.
  CPLErr read_window(int x, int y, int w, int h, std::uint8_t* data, int band_count, const int* bands,
                     GSpacing pixel_space, GSpacing line_space, GSpacing band_space);

  std::unique_ptr<sunras_ctx, ctx_deleter> ctx_{sunras_ctx_new()};
  std::unique_ptr<VSILFILE, vsi_closer> file_;  // a file of GDAL's virtual file systems
  std::unique_ptr<sunras_rows, rows_deleter> rows_;
  std::unique_ptr<VSILFILE, vsi_closer> update_;  // the file, open for writing rows in place
  const char* not_writable_ = nullptr;             // why its rows are not written, where they are not
  bool rows_stale_ = false;                        // rows written since rows_ was opened
  std::vector<std::uint8_t> file_row_;             // a row's bytes as the file holds them
  std::vector<int> index_of_level_;                // a grey-mapped file's index of each level, -1 for none
  std::vector<std::uint8_t> indices_;              // a row of such a file's indices
  std::string filename_;
  sunras_info info_{};
  int format_ = SUNRAS_FORMAT_NATIVE;
  std::size_t row_bytes_ = 0;
  int loaded_block_ = -1;
  std::vector<std::uint8_t> block_;
  std::uint32_t next_row_ = 0;  // past the last row read
  double transform_[6] = {0, 1, 0, 0, 0, 1};
  bool has_transform_ = false;
  std::string world_file_;
  CPLStringList facts_;
  bool data_examined_ = false;
  // The facts known from the data (its oddities, its bytes), read once
  // when the SUNRAS domain is first asked for.
  void examine_data();
};

class SunrasRasterBand final : public GDALPamRasterBand {
 public:
  SunrasRasterBand(SunrasDataset* ds, int band, int channels) : channels_(channels) {
    poDS = ds;
    nBand = band;
    eDataType = GDT_Byte;
    // A row a block, as GDAL's own formats of rows have it: GDAL then
    // copies a whole picture in the bands of rows it reads at once.
    nBlockXSize = ds->GetRasterXSize();
    nBlockYSize = 1;
    if (ds->info_.kind == SUNRAS_KIND_BILEVEL) SetMetadataItem("NBITS", "1", "IMAGE_STRUCTURE");
    if (ds->info_.kind == SUNRAS_KIND_BILEVEL) {
      table_ = std::make_unique<GDALColorTable>();
      const GDALColorEntry white{255, 255, 255, 255};
      const GDALColorEntry black{0, 0, 0, 255};
      table_->SetColorEntry(0, &white);
      table_->SetColorEntry(1, &black);
    } else if (ds->info_.kind == SUNRAS_KIND_INDEXED && ds->format_ == SUNRAS_FORMAT_NATIVE) {
      table_ = std::make_unique<GDALColorTable>();
      std::uint32_t entries = 0;
      const std::uint8_t* map = sunras_colormap(ds->ctx_.get(), &entries);
      for (std::uint32_t i = 0; i < entries; ++i) {
        const GDALColorEntry e{map[3 * i], map[3 * i + 1], map[3 * i + 2], 255};
        table_->SetColorEntry(static_cast<int>(i), &e);
      }
    }
  }

  CPLErr IReadBlock(int, int y, void* data) override {
    auto* ds = static_cast<SunrasDataset*>(poDS);
    if (ds->load_block(y) != CE_None) return CE_Failure;
    auto* o = static_cast<std::uint8_t*>(data);
    const std::size_t width = static_cast<std::size_t>(nRasterXSize);
    const std::uint8_t* in = ds->block_.data();
    if (channels_ == 1) {
      // A bilevel picture's own samples are 0 black and 1 white; the band
      // gives the file's bits, 1 black.
      if (ds->info_.kind == SUNRAS_KIND_BILEVEL) {
        for (std::size_t x = 0; x < width; ++x) o[x] = in[x] == 0 ? 1 : 0;
      } else {
        std::memcpy(o, in, width);
      }
    } else {
      for (std::size_t x = 0; x < width; ++x) o[x] = in[3 * x + static_cast<std::size_t>(nBand - 1)];
    }
    return CE_None;
  }

  CPLErr IWriteBlock(int, int y, void* data) override {
    const int band = nBand;
    return static_cast<SunrasDataset*>(poDS)->write_window(0, y, nRasterXSize, 1, static_cast<const std::uint8_t*>(data), 1,
                                                           &band, 1, nRasterXSize, 0, true);
  }

  // Reads at full size into bytes straight from the decoded rows, as the
  // dataset's; the rest through GDAL's blocks.
  CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int w, int h, void* data, int buf_w, int buf_h, GDALDataType type,
                   GSpacing pixel_space, GSpacing line_space, GDALRasterIOExtraArg* extra) override {
    auto* ds = static_cast<SunrasDataset*>(poDS);
    if (rw == GF_Read && buf_w == w && buf_h == h && type == GDT_Byte && ds->GetAccess() == GA_ReadOnly) {
      const int band = nBand;
      return ds->read_window(x, y, w, h, static_cast<std::uint8_t*>(data), 1, &band, pixel_space, line_space, 0);
    }
    if (rw == GF_Write && !ds->writable()) return CE_Failure;
    if (rw == GF_Write && buf_w == w && buf_h == h && type == GDT_Byte) {
      const int band = nBand;
      return ds->write_window(x, y, w, h, static_cast<const std::uint8_t*>(data), 1, &band, pixel_space, line_space, 0);
    }
    return GDALPamRasterBand::IRasterIO(rw, x, y, w, h, data, buf_w, buf_h, type, pixel_space, line_space, extra);
  }

  GDALColorInterp GetColorInterpretation() override {
    if (channels_ == 3) return nBand == 1 ? GCI_RedBand : nBand == 2 ? GCI_GreenBand : GCI_BlueBand;
    return table_ ? GCI_PaletteIndex : GCI_GrayIndex;
  }
  GDALColorTable* GetColorTable() override { return table_.get(); }

 private:
  int channels_;
  std::unique_ptr<GDALColorTable> table_;
};

int SunrasDataset::Identify(GDALOpenInfo* open) {
  return open->nHeaderBytes >= 4 && sunras_identify(open->pabyHeader, static_cast<std::size_t>(open->nHeaderBytes)) == SUNRAS_FILE_RASTER;
}

bool SunrasDataset::open_rows(int format) {
  rows_.reset();
  SUNRAS_INIT(sunras_input, in);
  // A file of the system's is opened by its path, which the library seeks
  // in; others (/vsimem/, /vsizip/, ...) through GDAL's own reading.
  if (!STARTS_WITH(filename_.c_str(), "/vsi")) {
    in.path = filename_.c_str();
  } else {
    file_.reset(VSIFOpenL(filename_.c_str(), "rb"));
    if (!file_) {
      CPLError(CE_Failure, CPLE_OpenFailed, "%s: cannot open", filename_.c_str());
      return false;
    }
    in.read = read_vsi;
    in.user = file_.get();
  }
  SUNRAS_INIT(sunras_info, info);
  sunras_rows* rows = nullptr;
  const int status = sunras_rows_open(ctx_.get(), &in, format, &info, &rows);
  if (status != SUNRAS_OK) {
    CPLError(CE_Failure, status == SUNRAS_ERROR_LIMIT ? CPLE_OutOfMemory : CPLE_AppDefined, "%s", sunras_message(ctx_.get()));
    return false;
  }
  rows_.reset(rows);
  info_ = info;
  next_row_ = 0;
  return true;
}

GDALDataset* SunrasDataset::Open(GDALOpenInfo* open) {
  if (!Identify(open)) return nullptr;
  auto ds = std::make_unique<SunrasDataset>();
  if (!ds->ctx_) return nullptr;
  // No limit on the picture's size: its rows are read a band at a time, in
  // memory for the band alone, so a file larger than memory opens.
  ds->filename_ = open->pszFilename;
  // The header first, in the picture's own samples, for its kind; then the
  // format that kind is given in.
  if (!ds->open_rows(SUNRAS_FORMAT_NATIVE)) return nullptr;
  // Rows in the standard layout that the file cannot hold are refused
  // before GDAL takes memory for a block of them, as dsunras refuses them.
  VSIStatBufL stat;
  if (ds->info_.type != SUNRAS_TYPE_BYTE_ENCODED && VSIStatL(ds->filename_.c_str(), &stat) == 0 &&
      static_cast<std::uint64_t>(stat.st_size) < ds->info_.data_offset + ds->info_.raster_bytes) {
    CPLError(CE_Failure, CPLE_AppDefined, "unexpected end of file in the image data");
    return nullptr;
  }
  ds->format_ = format_for(ds->info_);
  if (ds->format_ != SUNRAS_FORMAT_NATIVE && !ds->open_rows(ds->format_)) return nullptr;
  const sunras_info& info = ds->info_;
  ds->nRasterXSize = info.width;
  ds->nRasterYSize = info.height;
  ds->row_bytes_ = sunras_row_size(&info, ds->format_);
  // A row is GDAL's block of every band: one larger than GDAL's block cache
  // (GDAL_CACHEMAX) is refused before memory is taken for it, as a header
  // that claims a huge picture over a few bytes of run-length data would
  // have it.
  if (static_cast<std::uint64_t>(ds->row_bytes_) > static_cast<std::uint64_t>(GDALGetCacheMax64())) {
    CPLError(CE_Failure, CPLE_OutOfMemory,
             "a row of %llu bytes is more than GDAL's block cache holds (GDAL_CACHEMAX, %lld bytes)",
             static_cast<unsigned long long>(ds->row_bytes_), static_cast<long long>(GDALGetCacheMax64()));
    return nullptr;
  }

  // For update: georeferencing and metadata go to GDAL's side files, as
  // for any file; pixels are written in place where each row has its place
  // in the file and the band holds what the file does.
  if (open->eAccess == GA_Update) {
    ds->eAccess = GA_Update;
    if (info.type == SUNRAS_TYPE_BYTE_ENCODED) {
      ds->not_writable_ = "The SUNRAS driver does not write run-length encoded rasterfiles in place: gdal_translate makes a new one.";
    } else {
      // A grey band over a map of greys (as csunras writes grey pictures):
      // a level is written as the first index of the map that holds it.
      if (ds->format_ == SUNRAS_FORMAT_GREY8 && info.kind == SUNRAS_KIND_INDEXED) {
        ds->index_of_level_.assign(256, -1);
        std::uint32_t entries = 0;
        const std::uint8_t* map = sunras_colormap(ds->ctx_.get(), &entries);
        for (std::uint32_t i = entries; i-- > 0;) ds->index_of_level_[map[3 * i]] = static_cast<int>(i);
      }
      ds->update_.reset(VSIFOpenL(ds->filename_.c_str(), "r+b"));
      if (!ds->update_) {
        CPLError(CE_Failure, CPLE_OpenFailed, "%s: cannot open for update", ds->filename_.c_str());
        return nullptr;
      }
    }
  }
  const int channels = ds->format_ == SUNRAS_FORMAT_RGB8 ? 3 : 1;
  for (int b = 1; b <= channels; ++b) ds->SetBand(b, new SunrasRasterBand(ds.get(), b, channels));
  if (channels == 3) ds->SetMetadataItem("INTERLEAVE", "PIXEL", "IMAGE_STRUCTURE");
  // The file's facts, in a domain of their own.
  ds->facts_.SetNameValue("TYPE", CPLSPrintf("%d", info.type));
  ds->facts_.SetNameValue("TYPE_NAME", sunras_type_name(info.type));
  ds->facts_.SetNameValue("DEPTH", CPLSPrintf("%d", info.depth));
  ds->facts_.SetNameValue("LAYOUT", sunras_layout_name(info.layout));
  ds->facts_.SetNameValue("MAP_TYPE", CPLSPrintf("%d", info.maptype));
  ds->facts_.SetNameValue("MAP_ENTRIES", CPLSPrintf("%u", info.map_entries));

  // A world file beside it (.wld, or the name made from the extension).
  char* world = nullptr;
  ds->has_transform_ = GDALReadWorldFile2(open->pszFilename, nullptr, ds->transform_, open->GetSiblingFiles(), &world) != 0 ||
                       GDALReadWorldFile2(open->pszFilename, "wld", ds->transform_, open->GetSiblingFiles(), &world) != 0;
  if (world != nullptr) ds->world_file_ = world;
  CPLFree(world);

  ds->SetDescription(open->pszFilename);
  ds->TryLoadXML(open->GetSiblingFiles());
  ds->oOvManager.Initialize(ds.get(), open->pszFilename, open->GetSiblingFiles());
  return ds.release();
}

CPLErr SunrasDataset::decode_rows(std::uint32_t first, std::uint32_t n, std::uint8_t* out) {
  // Opened again for a row before the last one read from GDAL's own
  // reading, and after rows were written.
  if ((rows_stale_ || (first < next_row_ && file_)) && !open_rows(format_)) return CE_Failure;
  rows_stale_ = false;
  if (sunras_rows_read(ctx_.get(), rows_.get(), first, n, out, row_bytes_, row_bytes_ * n) != SUNRAS_OK) {
    CPLError(CE_Failure, CPLE_AppDefined, "%s", sunras_message(ctx_.get()));
    return CE_Failure;
  }
  next_row_ = first + n;
  return CE_None;
}

CPLErr SunrasDataset::load_block(int y) {
  if (y == loaded_block_) return CE_None;
  block_.resize(row_bytes_);
  loaded_block_ = -1;
  if (decode_rows(static_cast<std::uint32_t>(y), 1, block_.data()) != CE_None) return CE_Failure;
  loaded_block_ = y;
  return CE_None;
}

bool SunrasDataset::writable() const {
  if (eAccess != GA_Update) {
    CPLError(CE_Failure, CPLE_NoWriteAccess, "%s: opened read-only", filename_.c_str());
    return false;
  }
  if (not_writable_ != nullptr) CPLError(CE_Failure, CPLE_NotSupported, "%s", not_writable_);
  return not_writable_ == nullptr;
}

CPLErr SunrasDataset::write_window(int x, int y, int w, int h, const std::uint8_t* data, int band_count,
                                   const int* bands, GSpacing pixel_space, GSpacing line_space, GSpacing band_space,
                                   bool from_block) {
  if (!writable()) return CE_Failure;
  // Past GDAL's blocks, those of these rows would be stale: their changes
  // written first, then dropped.
  for (int b = 1; b <= nBands && !from_block; ++b) {
    if (GetRasterBand(b)->FlushCache(false) != CE_None) return CE_Failure;
  }
  const std::size_t channels = format_ == SUNRAS_FORMAT_RGB8 ? 3 : 1;
  const bool bilevel = info_.kind == SUNRAS_KIND_BILEVEL;
  for (int r = 0; r < h; ++r) {
    // The row as the file holds it, the window's samples replaced.
    if (load_block(y + r) != CE_None) return CE_Failure;
    loaded_block_ = -1;
    std::uint8_t* row = block_.data() + static_cast<std::size_t>(x) * channels;
    const std::uint8_t* line = data + static_cast<GSpacing>(r) * line_space;
    for (int b = 0; b < band_count; ++b) {
      const std::uint8_t* in = line + static_cast<GSpacing>(b) * band_space;
      std::uint8_t* out = row + (bands[b] - 1);
      for (int j = 0; j < w; ++j) {
        const std::uint8_t v = in[j * pixel_space];
        out[static_cast<std::size_t>(j) * channels] = bilevel ? (v == 0 ? 1 : 0) : v;  // the band's 1 is black
      }
    }
    if (put_row(y + r) != CE_None) return CE_Failure;
  }
  return CE_None;
}

CPLErr SunrasDataset::put_row(int y) {
  const std::uint8_t* native = block_.data();
  if (!index_of_level_.empty()) {
    indices_.resize(row_bytes_);
    for (std::size_t x = 0; x < row_bytes_; ++x) {
      const int index = index_of_level_[block_[x]];
      if (index < 0) {
        CPLError(CE_Failure, CPLE_AppDefined, "grey level %d is not in the rasterfile's colour map", block_[x]);
        return CE_Failure;
      }
      indices_[x] = static_cast<std::uint8_t>(index);
    }
    native = indices_.data();
  }
  file_row_.resize(info_.row_bytes);
  if (sunras_pack_rows(ctx_.get(), &info_, native, row_bytes_, 1, file_row_.data(), file_row_.size()) != SUNRAS_OK) {
    CPLError(CE_Failure, CPLE_AppDefined, "%s", sunras_message(ctx_.get()));
    return CE_Failure;
  }
  const std::uint64_t at = info_.data_offset + static_cast<std::uint64_t>(y) * info_.row_bytes;
  rows_stale_ = true;
  if (VSIFSeekL(update_.get(), at, SEEK_SET) != 0 ||
      VSIFWriteL(file_row_.data(), 1, file_row_.size(), update_.get()) != file_row_.size() || VSIFFlushL(update_.get()) != 0) {
    CPLError(CE_Failure, CPLE_FileIO, "%s: cannot write row %d", filename_.c_str(), y);
    return CE_Failure;
  }
  return CE_None;
}

CPLErr SunrasDataset::IRasterIO(GDALRWFlag rw, int x, int y, int w, int h, void* data, int buf_w, int buf_h,
                                GDALDataType type, int band_count, int* bands, GSpacing pixel_space,
                                GSpacing line_space, GSpacing band_space, GDALRasterIOExtraArg* extra) {
  // Reads at full size into bytes come straight from the decoded rows;
  // others (resampling, other types) through GDAL's blocks.
  if (rw == GF_Read && buf_w == w && buf_h == h && type == GDT_Byte && eAccess == GA_ReadOnly) {
    return read_window(x, y, w, h, static_cast<std::uint8_t*>(data), band_count, bands, pixel_space, line_space,
                       band_space);
  }
  if (rw == GF_Write && !writable()) return CE_Failure;
  if (rw == GF_Write && buf_w == w && buf_h == h && type == GDT_Byte) {
    return write_window(x, y, w, h, static_cast<const std::uint8_t*>(data), band_count, bands, pixel_space, line_space,
                        band_space);
  }
  return GDALPamDataset::IRasterIO(rw, x, y, w, h, data, buf_w, buf_h, type, band_count, bands, pixel_space, line_space,
                                   band_space, extra);
}

CPLErr SunrasDataset::read_window(int x, int y, int w, int h, std::uint8_t* data, int band_count, const int* bands,
                                  GSpacing pixel_space, GSpacing line_space, GSpacing band_space) {
  const int channels = format_ == SUNRAS_FORMAT_RGB8 ? 3 : 1;
  const bool bilevel = info_.kind == SUNRAS_KIND_BILEVEL;
  // A row at a time: decoded into the cache, each band taken from it there.
  for (int r = 0; r < h; ++r) {
    if (load_block(y + r) != CE_None) return CE_Failure;
    const std::uint8_t* row = block_.data() + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
    std::uint8_t* line = data + static_cast<GSpacing>(r) * line_space;
    // Red, green and blue asked in pixel interleave: the row as it is.
    if (channels == 3 && band_count == 3 && bands[0] == 1 && bands[1] == 2 && bands[2] == 3 && pixel_space == 3 &&
        band_space == 1) {
      std::memcpy(line, row, static_cast<std::size_t>(w) * 3);
      continue;
    }
    // The three in planes, as GDAL asks to copy into a band-interleaved file.
    if (channels == 3 && band_count == 3 && bands[0] == 1 && bands[1] == 2 && bands[2] == 3 && pixel_space == 1) {
      split_planes(row, static_cast<std::size_t>(w), line, line + band_space, line + 2 * band_space);
      continue;
    }
    for (int b = 0; b < band_count; ++b) {
      const std::uint8_t* in = row + (bands[b] - 1);
      std::uint8_t* out = line + static_cast<GSpacing>(b) * band_space;
      if (bilevel) {
        for (int j = 0; j < w; ++j) out[j * pixel_space] = in[j] == 0 ? 1 : 0;
      } else if (channels == 1 && pixel_space == 1) {
        std::memcpy(out, in, static_cast<std::size_t>(w));
      } else if (pixel_space == 1) {  // one colour band of three, packed
        for (int j = 0; j < w; ++j) out[j] = in[3 * j];
      } else {
        for (int j = 0; j < w; ++j) out[j * pixel_space] = in[static_cast<std::size_t>(j) * static_cast<std::size_t>(channels)];
      }
    }
  }
  return CE_None;
}

void SunrasDataset::examine_data() {
  if (data_examined_) return;
  data_examined_ = true;
  SUNRAS_INIT(sunras_input, in);
  std::unique_ptr<VSILFILE, vsi_closer> file;
  if (!STARTS_WITH(filename_.c_str(), "/vsi")) {
    in.path = filename_.c_str();
  } else {
    file.reset(VSIFOpenL(filename_.c_str(), "rb"));
    if (!file) return;
    in.read = read_vsi;
    in.user = file.get();
  }
  SUNRAS_INIT(sunras_info, info);
  std::unique_ptr<sunras_ctx, ctx_deleter> ctx(sunras_ctx_new());
  if (!ctx || sunras_inspect(ctx.get(), &in, &info) != SUNRAS_OK) return;
  std::string oddities;
  for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((info.oddities & bit) == 0) continue;
    if (!oddities.empty()) oddities += ',';
    oddities += sunras_oddity_name(bit);
  }
  facts_.SetNameValue("ODDITIES", oddities.c_str());
  facts_.SetNameValue("DATA_BYTES", CPLSPrintf("%llu", static_cast<unsigned long long>(info.data_bytes)));
  facts_.SetNameValue("TRAILING_BYTES", CPLSPrintf("%llu", static_cast<unsigned long long>(info.trailing_bytes)));
}

char** SunrasDataset::GetMetadataDomainList() {
  return BuildMetadataDomainList(GDALPamDataset::GetMetadataDomainList(), TRUE, "SUNRAS", nullptr);
}

char** SunrasDataset::GetMetadata(const char* domain) {
  if (domain == nullptr || !EQUAL(domain, "SUNRAS")) return GDALPamDataset::GetMetadata(domain);
  examine_data();
  return facts_.List();
}

const char* SunrasDataset::GetMetadataItem(const char* name, const char* domain) {
  if (domain == nullptr || !EQUAL(domain, "SUNRAS")) return GDALPamDataset::GetMetadataItem(name, domain);
  examine_data();
  return facts_.FetchNameValue(name);
}

CPLErr SunrasDataset::GetGeoTransform(double* transform) {
  if (has_transform_) {
    std::memcpy(transform, transform_, sizeof transform_);
    return CE_None;
  }
  return GDALPamDataset::GetGeoTransform(transform);
}

char** SunrasDataset::GetFileList() {
  char** files = GDALPamDataset::GetFileList();
  if (!world_file_.empty() && CSLFindString(files, world_file_.c_str()) < 0) files = CSLAddString(files, world_file_.c_str());
  return files;
}

// The picture of a source's bands as the library takes it: one Byte band
// with a colour table (INDEX8), one without (GREY8), or three (RGB8).
GDALDataset* SunrasDataset::CreateCopy(const char* filename, GDALDataset* source, int, char** options,
                                       GDALProgressFunc progress, void* progress_data) {
  const int bands = source->GetRasterCount();
  if ((bands != 1 && bands != 3) || source->GetRasterBand(1)->GetRasterDataType() != GDT_Byte) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "The SUNRAS driver writes one or three bands of Byte pixels, not %d of %s.", bands,
             GDALGetDataTypeName(source->GetRasterBand(1)->GetRasterDataType()));
    return nullptr;
  }
  const int width = source->GetRasterXSize();
  const int height = source->GetRasterYSize();
  const GDALColorTable* table = bands == 1 ? source->GetRasterBand(1)->GetColorTable() : nullptr;
  if (table != nullptr && table->GetColorEntryCount() > 256) {
    CPLError(CE_Failure, CPLE_NotSupported, "The SUNRAS driver writes colour tables of at most 256 entries.");
    return nullptr;
  }
  std::vector<std::uint8_t> palette;
  if (table != nullptr) {
    for (int i = 0; i < table->GetColorEntryCount(); ++i) {
      const GDALColorEntry* e = table->GetColorEntry(i);
      palette.insert(palette.end(), {static_cast<std::uint8_t>(e->c1), static_cast<std::uint8_t>(e->c2), static_cast<std::uint8_t>(e->c3)});
    }
  }
  const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(bands);
  std::vector<std::uint8_t> pixels;
  // The picture's bytes counted in 64 bits: a 32-bit system refuses what
  // it cannot address rather than wrapping the size.
  const std::uint64_t bytes = std::uint64_t{static_cast<std::uint32_t>(width)} * static_cast<std::uint32_t>(bands) *
                              static_cast<std::uint32_t>(height);
  try {
    if (bytes > pixels.max_size()) throw std::bad_alloc();
    pixels.resize(static_cast<std::size_t>(bytes));
  } catch (const std::bad_alloc&) {
    CPLError(CE_Failure, CPLE_OutOfMemory, "out of memory");
    return nullptr;
  }
  if (source->RasterIO(GF_Read, 0, 0, width, height, pixels.data(), width, height, GDT_Byte, bands, nullptr, bands,
                       static_cast<GSpacing>(stride), 1, nullptr) != CE_None) {
    return nullptr;
  }
  if (progress != nullptr && progress(0.5, nullptr, progress_data) == FALSE) {
    CPLError(CE_Failure, CPLE_UserInterrupt, "User terminated");
    return nullptr;
  }
  SUNRAS_INIT(sunras_picture, picture);
  picture.format = bands == 3 ? SUNRAS_FORMAT_RGB8 : table != nullptr ? SUNRAS_FORMAT_INDEX8 : SUNRAS_FORMAT_GREY8;
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(height);
  picture.pixels = pixels.data();
  picture.stride = stride;
  picture.palette = palette.empty() ? nullptr : palette.data();
  picture.palette_entries = static_cast<std::uint32_t>(palette.size() / 3);
  const bool rle = CPLFetchBool(options, "RLE", true);

  // A file that was not there before and fails is removed; one that was
  // (a device, another program's file) is left as the failed write left it.
  VSIStatBufL before;
  const bool existed = VSIStatL(filename, &before) == 0;
  std::unique_ptr<VSILFILE, vsi_closer> out(VSIFOpenL(filename, "wb"));
  if (!out) {
    CPLError(CE_Failure, CPLE_OpenFailed, "%s: cannot create", filename);
    return nullptr;
  }
  std::unique_ptr<sunras_ctx, ctx_deleter> ctx(sunras_ctx_new());
  SUNRAS_INIT(sunras_output, output);
  output.write = write_vsi;
  output.user = out.get();
  const int status = ctx ? sunras_encode(ctx.get(), &picture, rle ? SUNRAS_RLE : SUNRAS_STANDARD, &output) : SUNRAS_ERROR_NO_MEMORY;
  const bool closed = VSIFCloseL(out.release()) == 0;
  if (status != SUNRAS_OK || !closed) {
    CPLError(CE_Failure, CPLE_FileIO, "%s", status != SUNRAS_OK && ctx ? sunras_message(ctx.get()) : "error writing rasterfile");
    if (!existed) VSIUnlink(filename);
    return nullptr;
  }
  if (progress != nullptr) progress(1.0, nullptr, progress_data);
  auto* copy = static_cast<GDALPamDataset*>(GDALDataset::Open(filename, GDAL_OF_RASTER | GDAL_OF_READONLY));
  if (copy != nullptr) copy->CloneInfo(source, GCIF_PAM_DEFAULT);
  return copy;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void GDALRegister_SUNRAS() {
  if (!GDAL_CHECK_VERSION("SUNRAS")) return;
  if (GDALGetDriverByName(kDriverName) != nullptr) return;
  auto* driver = new GDALDriver();
  driver->SetDescription(kDriverName);
  driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
  driver->SetMetadataItem(GDAL_DMD_LONGNAME, "Sun rasterfile (libsunras)");
  driver->SetMetadataItem(GDAL_DMD_MIMETYPE, SUNRAS_MIME_TYPE);
  std::string extensions;
  for (const char* e : {SUNRAS_EXTENSION_LIST}) {
    if (!extensions.empty()) extensions += ' ';
    extensions += e;
  }
  driver->SetMetadataItem(GDAL_DMD_EXTENSION, "ras");
  driver->SetMetadataItem(GDAL_DMD_EXTENSIONS, extensions.c_str());
  driver->SetMetadataItem(GDAL_DMD_CREATIONDATATYPES, "Byte");
  driver->SetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST,
                          "<CreationOptionList>"
                          "<Option name='RLE' type='boolean' default='YES' description='Run-length encoded (YES) or the "
                          "standard layout (NO), as csunras and csunras -standard write'/>"
                          "</CreationOptionList>");
  driver->SetMetadataItem(GDAL_DCAP_VIRTUALIO, "YES");
  driver->SetMetadataItem(GDAL_DCAP_CREATECOPY, "YES");
  driver->pfnIdentify = SunrasDataset::Identify;
  driver->pfnOpen = SunrasDataset::Open;
  driver->pfnCreateCopy = SunrasDataset::CreateCopy;
  GetGDALDriverManager()->RegisterDriver(driver);
}
