// HEIC files that reproduce the faults which the fixes of Debian's libde265
// security updates mend, made from the HEIC samples of make_format_samples.py
// by rewriting the fields of their HEVC parameter sets and slice headers.
// Each is refused with a message that names it, or decoded to some picture
// where the fix lets the decoder go on, within the CPU time and memory of a
// small file: on Linux with Debian's library, on Windows with ours
// (cmake/patches/libde265/).
//
// The other fixes are not reached through the program. It decodes HEVC on
// one thread, where libde265 takes neither its WPP nor its tile paths
// (CVE-2026-45382, CVE-2026-45383, GHSA-xp3h-6f5r-8cxp); it never resets the
// decoder (GHSA-mm7m-v26f-wf8x); it refuses a coded picture larger than the
// header allows, and so any plane of 2^31 bytes (CVE-2026-49346,
// CVE-2026-54240); and libheif refuses a NAL unit under 2 bytes before the
// decoder sees it (CVE-2026-88373). Of CVE-2026-33164's ranges, libde265
// 1.0.11 itself refuses tiles wider or higher than the picture, a merge
// level beyond the CTB and more than 16 references in a slice.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "conversion/bytes.h"
#include "tests/support/files.h"
#include "tests/support/heif_boxes.h"
#include "tests/support/run_program.h"

namespace {

using heif_boxes::Bytes;

// The fields of one NAL unit by their names in the HEVC syntax, an array's
// elements as "name[i]".
using Fields = std::map<std::string, std::int64_t>;

std::string Name(const std::string& name, std::int64_t i) { return name + "[" + std::to_string(i) + "]"; }

// A field of a parameter set, 0 where the syntax leaves it out.
std::int64_t Of(const Fields& fields, const std::string& name) {
    const auto found = fields.find(name);
    return found == fields.end() ? 0 : found->second;
}

int Ceil_log2(std::int64_t value) {
    int bits = 0;
    while ((std::int64_t{1} << bits) < value) ++bits;
    return bits;
}

struct Nal {
    std::uint8_t header[2] = {0, 0};
    Fields fields;
    // The bits after the fields: a slice's data, from a byte's start, or the
    // rest of a parameter set but its trailing bits.
    std::vector<bool> rest;
    int copies = 1;  // how many times it comes one after another
    Bytes raw;  // if not empty, the unit's bytes whatever its fields
    int Type() const { return header[0] >> 1 & 0x3f; }
    void Set_type(int type) { header[0] = static_cast<std::uint8_t>((header[0] & 0x81) | type << 1); }
};

// One description of a syntax that both reads fields from the bits of a
// NAL unit's payload and writes them as bits again.
class Syntax {
public:
    Syntax(Fields& fields, const std::vector<bool>* in) : fields_(fields), in_(in) {}
    std::vector<bool> out;
    size_t at = 0;  // in `in`
    bool failed = false;

    std::int64_t U(const std::string& name, int bits) {
        if (in_ != nullptr) return fields_[name] = static_cast<std::int64_t>(Take(bits));
        const std::int64_t value = Value(name);
        Put(static_cast<std::uint64_t>(value), bits);
        return value;
    }
    // ue(v), Exp-Golomb.
    std::int64_t Ue(const std::string& name) {
        if (in_ != nullptr) return fields_[name] = static_cast<std::int64_t>(Take_ue());
        const std::int64_t value = Value(name);
        Put_ue(static_cast<std::uint64_t>(value));
        return value;
    }
    // se(v): 1, -1, 2, -2... coded as 1, 2, 3, 4...
    std::int64_t Se(const std::string& name) {
        if (in_ != nullptr) {
            const auto k = static_cast<std::int64_t>(Take_ue());
            return fields_[name] = k % 2 != 0 ? (k + 1) / 2 : -k / 2;
        }
        const std::int64_t value = Value(name);
        Put_ue(static_cast<std::uint64_t>(value > 0 ? 2 * value - 1 : -2 * value));
        return value;
    }
    // byte_alignment() or rbsp_trailing_bits(): a one bit, then zero bits.
    void Align() {
        if (in_ != nullptr) {
            if (Take(1) != 1) failed = true;
            while (at % 8 != 0) Take(1);
            return;
        }
        out.push_back(true);
        while (out.size() % 8 != 0) out.push_back(false);
    }

private:
    Fields& fields_;
    const std::vector<bool>* in_;  // null when writing
    std::uint64_t Take(int bits) {
        std::uint64_t value = 0;
        for (int i = 0; i < bits; ++i) {
            if (at >= in_->size()) {
                failed = true;
                return 0;
            }
            value = value << 1 | (*in_)[at++];
        }
        return value;
    }
    void Put(std::uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) out.push_back((value >> i & 1) != 0);
    }
    std::uint64_t Take_ue() {
        int zeros = 0;
        while (Take(1) == 0 && !failed && zeros < 32) ++zeros;
        return (std::uint64_t{1} << zeros) - 1 + Take(zeros);
    }
    // As many zero bits as value + 1 has after its top one, then value + 1.
    void Put_ue(std::uint64_t value) {
        const int bits = Ceil_log2(static_cast<std::int64_t>(value) + 2);
        Put(0, bits - 1);
        Put(value + 1, bits);
    }
    std::int64_t Value(const std::string& name) {
        const auto found = fields_.find(name);
        if (found == fields_.end()) {
            ADD_FAILURE() << "no value for " << name;
            failed = true;
            return 0;
        }
        return found->second;
    }
};


void Profile_tier_level(Syntax& s, std::int64_t sub_layers) {
    s.U("general_profile_space_tier_idc", 8);
    s.U("general_profile_compatibility_flags", 32);
    s.U("general_constraint_flags", 48);
    s.U("general_level_idc", 8);
    std::vector<std::pair<std::int64_t, std::int64_t>> present;
    for (std::int64_t i = 0; i < sub_layers; ++i)
        present.emplace_back(s.U(Name("sub_layer_profile_present_flag", i), 1),
                             s.U(Name("sub_layer_level_present_flag", i), 1));
    if (sub_layers > 0)
        for (std::int64_t i = sub_layers; i < 8; ++i) s.U(Name("reserved_zero_2bits", i), 2);
    for (std::int64_t i = 0; i < sub_layers; ++i) {
        if (present[i].first != 0) {
            s.U(Name("sub_layer_profile", i), 40);
            s.U(Name("sub_layer_profile_rest", i), 48);
        }
        if (present[i].second != 0) s.U(Name("sub_layer_level_idc", i), 8);
    }
}

// st_ref_pic_set(idx) of a parameter set (or of a slice header, where idx
// is the number of the parameter set's sets), with `deltas` the
// NumDeltaPocs of the sets before it; returns its own.
std::int64_t Short_term_ref_pic_set(Syntax& s, const std::string& prefix, std::int64_t idx, std::int64_t sets,
                                    const std::vector<std::int64_t>& deltas) {
    if (idx != 0 && s.U(prefix + "inter_ref_pic_set_prediction_flag", 1) != 0) {
        const std::int64_t delta_idx = idx == sets ? s.Ue(prefix + "delta_idx_minus1") + 1 : 1;
        s.U(prefix + "delta_rps_sign", 1);
        s.Ue(prefix + "abs_delta_rps_minus1");
        std::int64_t count = 0;
        const std::int64_t from = idx - delta_idx;
        for (std::int64_t j = 0; from >= 0 && from < static_cast<std::int64_t>(deltas.size()) && j <= deltas[from]; ++j)
            if (s.U(prefix + Name("used_by_curr_pic_flag", j), 1) != 0 ||
                s.U(prefix + Name("use_delta_flag", j), 1) != 0)
                ++count;
        return count;
    }
    const std::int64_t negative = s.Ue(prefix + "num_negative_pics");
    const std::int64_t positive = s.Ue(prefix + "num_positive_pics");
    for (std::int64_t i = 0; i < negative; ++i) {
        s.Ue(prefix + Name("delta_poc_s0_minus1", i));
        s.U(prefix + Name("used_by_curr_pic_s0_flag", i), 1);
    }
    for (std::int64_t i = 0; i < positive; ++i) {
        s.Ue(prefix + Name("delta_poc_s1_minus1", i));
        s.U(prefix + Name("used_by_curr_pic_s1_flag", i), 1);
    }
    return negative + positive;
}

// seq_parameter_set_rbsp() up to its VUI, which is left as it is.
void Sps_syntax(Syntax& s) {
    s.U("sps_video_parameter_set_id", 4);
    const std::int64_t sub_layers = s.U("sps_max_sub_layers_minus1", 3);
    s.U("sps_temporal_id_nesting_flag", 1);
    Profile_tier_level(s, sub_layers);
    s.Ue("sps_seq_parameter_set_id");
    if (s.Ue("chroma_format_idc") == 3) s.U("separate_colour_plane_flag", 1);
    s.Ue("pic_width_in_luma_samples");
    s.Ue("pic_height_in_luma_samples");
    if (s.U("conformance_window_flag", 1) != 0)
        for (const char* side : {"left", "right", "top", "bottom"}) s.Ue(std::string("conf_win_") + side + "_offset");
    s.Ue("bit_depth_luma_minus8");
    s.Ue("bit_depth_chroma_minus8");
    const std::int64_t poc_bits = s.Ue("log2_max_pic_order_cnt_lsb_minus4") + 4;
    for (std::int64_t i = s.U("sps_sub_layer_ordering_info_present_flag", 1) != 0 ? 0 : sub_layers; i <= sub_layers;
         ++i) {
        s.Ue(Name("sps_max_dec_pic_buffering_minus1", i));
        s.Ue(Name("sps_max_num_reorder_pics", i));
        s.Ue(Name("sps_max_latency_increase_plus1", i));
    }
    for (const char* name : {"log2_min_luma_coding_block_size_minus3", "log2_diff_max_min_luma_coding_block_size",
                             "log2_min_luma_transform_block_size_minus2", "log2_diff_max_min_luma_transform_block_size",
                             "max_transform_hierarchy_depth_inter", "max_transform_hierarchy_depth_intra"})
        s.Ue(name);
    if (s.U("scaling_list_enabled_flag", 1) != 0 && s.U("sps_scaling_list_data_present_flag", 1) != 0)
        s.failed = true;  // scaling lists are not described here
    s.U("amp_enabled_flag", 1);
    s.U("sample_adaptive_offset_enabled_flag", 1);
    if (s.U("pcm_enabled_flag", 1) != 0) {
        s.U("pcm_sample_bit_depths_minus1", 8);
        s.Ue("log2_min_pcm_luma_coding_block_size_minus3");
        s.Ue("log2_diff_max_min_pcm_luma_coding_block_size");
        s.U("pcm_loop_filter_disabled_flag", 1);
    }
    const std::int64_t sets = s.Ue("num_short_term_ref_pic_sets");
    std::vector<std::int64_t> deltas;
    for (std::int64_t i = 0; i < sets && !s.failed; ++i)
        deltas.push_back(Short_term_ref_pic_set(s, Name("st_ref_pic_set", i) + ".", i, sets, deltas));
    if (s.U("long_term_ref_pics_present_flag", 1) != 0) {
        const std::int64_t count = s.Ue("num_long_term_ref_pics_sps");
        for (std::int64_t i = 0; i < count && !s.failed; ++i) {
            s.U(Name("lt_ref_pic_poc_lsb_sps", i), static_cast<int>(poc_bits));
            s.U(Name("used_by_curr_pic_lt_sps_flag", i), 1);
        }
    }
    s.U("sps_temporal_mvp_enabled_flag", 1);
    s.U("strong_intra_smoothing_enabled_flag", 1);
}

// pic_parameter_set_rbsp() up to its extensions, which are left as they are.
void Pps_syntax(Syntax& s) {
    s.Ue("pps_pic_parameter_set_id");
    s.Ue("pps_seq_parameter_set_id");
    s.U("dependent_slice_segments_enabled_flag", 1);
    s.U("output_flag_present_flag", 1);
    s.U("num_extra_slice_header_bits", 3);
    s.U("sign_data_hiding_enabled_flag", 1);
    s.U("cabac_init_present_flag", 1);
    s.Ue("num_ref_idx_l0_default_active_minus1");
    s.Ue("num_ref_idx_l1_default_active_minus1");
    s.Se("init_qp_minus26");
    s.U("constrained_intra_pred_flag", 1);
    s.U("transform_skip_enabled_flag", 1);
    if (s.U("cu_qp_delta_enabled_flag", 1) != 0) s.Ue("diff_cu_qp_delta_depth");
    s.Se("pps_cb_qp_offset");
    s.Se("pps_cr_qp_offset");
    for (const char* name : {"pps_slice_chroma_qp_offsets_present_flag", "weighted_pred_flag", "weighted_bipred_flag",
                             "transquant_bypass_enabled_flag"})
        s.U(name, 1);
    const bool tiles = s.U("tiles_enabled_flag", 1) != 0;
    s.U("entropy_coding_sync_enabled_flag", 1);
    if (tiles) {
        const std::int64_t columns = s.Ue("num_tile_columns_minus1");
        const std::int64_t rows = s.Ue("num_tile_rows_minus1");
        if (s.U("uniform_spacing_flag", 1) == 0) {
            for (std::int64_t i = 0; i < columns && !s.failed; ++i) s.Ue(Name("column_width_minus1", i));
            for (std::int64_t i = 0; i < rows && !s.failed; ++i) s.Ue(Name("row_height_minus1", i));
        }
        s.U("loop_filter_across_tiles_enabled_flag", 1);
    }
    s.U("pps_loop_filter_across_slices_enabled_flag", 1);
    if (s.U("deblocking_filter_control_present_flag", 1) != 0) {
        s.U("deblocking_filter_override_enabled_flag", 1);
        if (s.U("pps_deblocking_filter_disabled_flag", 1) == 0) {
            s.Se("pps_beta_offset_div2");
            s.Se("pps_tc_offset_div2");
        }
    }
    if (s.U("pps_scaling_list_data_present_flag", 1) != 0) s.failed = true;
    s.U("lists_modification_present_flag", 1);
    s.Ue("log2_parallel_merge_level_minus2");
    s.U("slice_segment_header_extension_present_flag", 1);
}

// slice_segment_header() of an I or P slice, under the SPS and PPS given.
void Slice_syntax(Syntax& s, int nal_type, const Fields& sps, const Fields& pps) {
    const std::int64_t log2_ctb = Of(sps, "log2_min_luma_coding_block_size_minus3") + 3 +
                                  Of(sps, "log2_diff_max_min_luma_coding_block_size");
    const auto ctbs = [&](const char* side) {
        return (Of(sps, side) + (std::int64_t{1} << log2_ctb) - 1) >> log2_ctb;
    };
    const bool first = s.U("first_slice_segment_in_pic_flag", 1) != 0;
    if (nal_type >= 16 && nal_type <= 23) s.U("no_output_of_prior_pics_flag", 1);
    s.Ue("slice_pic_parameter_set_id");
    bool dependent = false;
    if (!first) {
        if (Of(pps, "dependent_slice_segments_enabled_flag") != 0)
            dependent = s.U("dependent_slice_segment_flag", 1) != 0;
        s.U("slice_segment_address",
            Ceil_log2(ctbs("pic_width_in_luma_samples") * ctbs("pic_height_in_luma_samples")));
    }
    if (!dependent) {
        for (std::int64_t i = 0; i < Of(pps, "num_extra_slice_header_bits"); ++i) s.U(Name("slice_reserved_flag", i), 1);
        const std::int64_t type = s.Ue("slice_type");
        if (type != 1 && type != 2) s.failed = true;  // B slices are not described here
        if (Of(pps, "output_flag_present_flag") != 0) s.U("pic_output_flag", 1);
        if (Of(sps, "separate_colour_plane_flag") != 0) s.U("colour_plane_id", 2);
        bool temporal_mvp = false;
        if (nal_type != 19 && nal_type != 20) {
            s.U("slice_pic_order_cnt_lsb", static_cast<int>(Of(sps, "log2_max_pic_order_cnt_lsb_minus4") + 4));
            const std::int64_t sets = Of(sps, "num_short_term_ref_pic_sets");
            if (s.U("short_term_ref_pic_set_sps_flag", 1) == 0)
                s.failed = true;  // a set of the slice's own is not described here
            else if (sets > 1)
                s.U("short_term_ref_pic_set_idx", Ceil_log2(sets));
            if (Of(sps, "long_term_ref_pics_present_flag") != 0) s.failed = true;
            if (Of(sps, "sps_temporal_mvp_enabled_flag") != 0)
                temporal_mvp = s.U("slice_temporal_mvp_enabled_flag", 1) != 0;
        }
        bool sao = false;
        if (Of(sps, "sample_adaptive_offset_enabled_flag") != 0) {
            sao = s.U("slice_sao_luma_flag", 1) != 0;
            if (Of(sps, "chroma_format_idc") != 0) sao = s.U("slice_sao_chroma_flag", 1) != 0 || sao;
        }
        if (type == 1) {
            if (s.U("num_ref_idx_active_override_flag", 1) != 0) s.Ue("num_ref_idx_l0_active_minus1");
            if (Of(pps, "cabac_init_present_flag") != 0) s.U("cabac_init_flag", 1);
            if (temporal_mvp || Of(pps, "weighted_pred_flag") != 0) s.failed = true;
            s.Ue("five_minus_max_num_merge_cand");
        }
        s.Se("slice_qp_delta");
        if (Of(pps, "pps_slice_chroma_qp_offsets_present_flag") != 0) {
            s.Se("slice_cb_qp_offset");
            s.Se("slice_cr_qp_offset");
        }
        bool deblocking_disabled = Of(pps, "pps_deblocking_filter_disabled_flag") != 0;
        if (Of(pps, "deblocking_filter_override_enabled_flag") != 0 && s.U("deblocking_filter_override_flag", 1) != 0) {
            deblocking_disabled = s.U("slice_deblocking_filter_disabled_flag", 1) != 0;
            if (!deblocking_disabled) {
                s.Se("slice_beta_offset_div2");
                s.Se("slice_tc_offset_div2");
            }
        }
        if (Of(pps, "pps_loop_filter_across_slices_enabled_flag") != 0 && (sao || !deblocking_disabled))
            s.U("slice_loop_filter_across_slices_enabled_flag", 1);
    }
    if (Of(pps, "tiles_enabled_flag") != 0 || Of(pps, "entropy_coding_sync_enabled_flag") != 0) {
        const std::int64_t count = s.Ue("num_entry_point_offsets");
        if (count > 0) {
            const auto bits = static_cast<int>(s.Ue("offset_len_minus1") + 1);
            for (std::int64_t i = 0; i < count && !s.failed; ++i) s.U(Name("entry_point_offset_minus1", i), bits);
        }
    }
    if (Of(pps, "slice_segment_header_extension_present_flag") != 0) s.failed = true;
    s.Align();
}

// The parameter sets of an hvcC box, then the NAL units of the image's data.
struct Stream {
    std::vector<Nal> parameter_sets, data;
};

// The syntax of `nal`, with the SPS and PPS that come last before it: a
// VPS or an SEI message is all left as it is.
void Nal_syntax(Syntax& s, const Nal& nal, const Fields& sps, const Fields& pps) {
    if (nal.Type() == 33) Sps_syntax(s);
    if (nal.Type() == 34) Pps_syntax(s);
    if (nal.Type() < 32) Slice_syntax(s, nal.Type(), sps, pps);
}

// Reads the fields of NAL units, each without its size, in stream order.
std::vector<Nal> Read_nals(const std::vector<Bytes>& units, Fields& sps, Fields& pps) {
    std::vector<Nal> nals;
    for (const Bytes& unit : units) {
        Nal nal;
        EXPECT_GE(unit.size(), 3u);
        if (unit.size() < 3) continue;
        nal.header[0] = unit[0];
        nal.header[1] = unit[1];
        std::vector<bool> bits;
        // Without the bytes that keep start codes out of the stream.
        for (size_t i = 2, zeros = 0; i < unit.size(); ++i) {
            if (zeros >= 2 && unit[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = unit[i] == 0 ? zeros + 1 : 0;
            for (int b = 7; b >= 0; --b) bits.push_back((unit[i] >> b & 1) != 0);
        }
        Syntax s(nal.fields, &bits);
        Nal_syntax(s, nal, sps, pps);
        EXPECT_FALSE(s.failed) << "a NAL unit of type " << nal.Type() << " beyond what is described here";
        nal.rest.assign(bits.begin() + static_cast<std::ptrdiff_t>(std::min(s.at, bits.size())), bits.end());
        // A parameter set's rest ends before its rbsp_trailing_bits(), which
        // are written again where the fields end.
        if (nal.Type() >= 32) {
            while (!nal.rest.empty() && !nal.rest.back()) nal.rest.pop_back();
            if (!nal.rest.empty()) nal.rest.pop_back();
        }
        if (nal.Type() == 33) sps = nal.fields;
        if (nal.Type() == 34) pps = nal.fields;
        nals.push_back(std::move(nal));
    }
    return nals;
}

// The NAL units written from their fields, in stream order.
std::vector<Bytes> Written_nals(std::vector<Nal> nals, Fields& sps, Fields& pps) {
    std::vector<Bytes> units;
    for (Nal& nal : nals) {
        if (!nal.raw.empty()) {
            units.push_back(nal.raw);
            continue;
        }
        Syntax s(nal.fields, nullptr);
        Nal_syntax(s, nal, sps, pps);
        EXPECT_FALSE(s.failed);
        s.out.insert(s.out.end(), nal.rest.begin(), nal.rest.end());
        if (nal.Type() >= 32) s.Align();
        Bytes unit{nal.header[0], nal.header[1]};
        size_t zeros = 0;
        for (size_t at = 0; at + 8 <= s.out.size(); at += 8) {
            std::uint8_t byte = 0;
            for (size_t b = 0; b < 8; ++b) byte = static_cast<std::uint8_t>(byte << 1 | s.out[at + b]);
            if (zeros >= 2 && byte <= 3) {
                unit.push_back(3);
                zeros = 0;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            unit.push_back(byte);
        }
        units.insert(units.end(), static_cast<size_t>(nal.copies), unit);
        if (nal.Type() == 33) sps = nal.fields;
        if (nal.Type() == 34) pps = nal.fields;
    }
    return units;
}

// The sample's parameter sets (from hvcC) and data (mdat's, all one image's).
Stream Read_stream(const Bytes& hvcc, const Bytes& mdat) {
    std::vector<Bytes> sets, data;
    size_t at = 23;
    for (int arrays = hvcc.size() > 22 ? hvcc[22] : 0; arrays > 0 && hvcc.size() - at >= 3; --arrays) {
        std::uint32_t units = Big_endian_16(&hvcc[at + 1]);
        at += 3;
        for (; units > 0 && hvcc.size() - at >= 2; --units) {
            const std::uint32_t length = Big_endian_16(&hvcc[at]);
            sets.emplace_back(hvcc.begin() + static_cast<std::ptrdiff_t>(at + 2),
                              hvcc.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
            at += 2 + length;
        }
    }
    for (size_t from = 0; mdat.size() - from >= 4;) {
        const std::uint32_t length = Big_endian_32(&mdat[from]);
        data.emplace_back(mdat.begin() + static_cast<std::ptrdiff_t>(from + 4),
                          mdat.begin() + static_cast<std::ptrdiff_t>(from + 4 + length));
        from += 4 + length;
    }
    Fields sps, pps;
    Stream stream;
    stream.parameter_sets = Read_nals(sets, sps, pps);
    stream.data = Read_nals(data, sps, pps);
    return stream;
}

// The payload of an hvcC box and an image's data written from `stream`,
// the box's header as the sample's.
struct Coded_image {
    Bytes hvcc, data;
};

Coded_image Written(const Bytes& sample, const Stream& stream) {
    Fields sps, pps;
    const std::vector<Bytes> sets = Written_nals(stream.parameter_sets, sps, pps);
    const Bytes old_hvcc = heif_boxes::Find_box(sample, "hvcC", true);
    Coded_image image;
    image.hvcc.assign(old_hvcc.begin(), old_hvcc.begin() + std::min<std::ptrdiff_t>(22, std::ssize(old_hvcc)));
    image.hvcc.push_back(static_cast<std::uint8_t>(sets.size()));
    for (const Bytes& set : sets) {
        image.hvcc.push_back(static_cast<std::uint8_t>(set[0] >> 1));
        heif_boxes::Put_u16(image.hvcc, 1);
        heif_boxes::Put_u16(image.hvcc, static_cast<std::uint32_t>(set.size()));
        heif_boxes::Append(image.hvcc, set);
    }
    for (const Bytes& unit : Written_nals(stream.data, sps, pps)) {
        heif_boxes::Put_u32(image.data, static_cast<std::uint32_t>(unit.size()));
        heif_boxes::Append(image.data, unit);
    }
    return image;
}

// The sample with its coded image written from `stream`: the sample is a
// grid of one 64 x 64 tile, item 1, cropped to 37 x 29.
Bytes Heic_with(const Bytes& sample, const Stream& stream) {
    const Coded_image image = Written(sample, stream);
    std::vector<Bytes> properties = heif_boxes::Child_boxes(heif_boxes::Find_box(sample, "ipco", true));
    std::string types;
    for (const Bytes& property : properties) types += std::string(property.begin() + 4, property.begin() + 8) + " ";
    EXPECT_EQ(types, "hvcC ispe ispe pixi ") << "not the grid that heif-enc writes";
    if (properties.empty()) return {};
    properties[0] = heif_boxes::Box("hvcC", image.hvcc);
    return heif_boxes::Heif_file("heic", {{"hvc1", image.data, {1, 2}, {}},
                                           {"grid", heif_boxes::Find_box(sample, "idat", true), {3, 4}, {1}}},
                                 properties);
}

Nal& Only(std::vector<Nal>& nals, int type) {
    for (Nal& nal : nals)
        if (nal.Type() == type) return nal;
    ADD_FAILURE() << "no NAL unit of type " << type;
    return nals.front();
}

Fields& Sps(Stream& stream) { return Only(stream.parameter_sets, 33).fields; }
Fields& Pps(Stream& stream) { return Only(stream.parameter_sets, 34).fields; }
Nal& Slice(Stream& stream) { return Only(stream.data, 20); }

// A slice of the picture after its first, at `address` in CTBs, with none
// of the sample's slice data.
Nal Later_slice(const Nal& slice, std::int64_t address) {
    Nal later = slice;
    later.fields["first_slice_segment_in_pic_flag"] = 0;
    later.fields["dependent_slice_segment_flag"] = 0;
    later.fields["slice_segment_address"] = address;
    later.fields["num_entry_point_offsets"] = 0;
    later.rest = {false, false, false, false, false, false, false, true};
    return later;
}

// Debian's libde265, which the Linux build uses, does not check a PPS's QP
// delta depth against its CTB size, as our backport for Windows does.
#ifdef _WIN32
constexpr bool pps_depth_checked = true;
#else
constexpr bool pps_depth_checked = false;
#endif

struct Hostile_file {
    std::string fix;  // what it reproduces
    bool refused;  // or else decoded, with the fix, to some picture
    // Changes the sample's stream, given the one of 4 x 4 CTBs of 32.
    std::function<void(Stream&, const Stream&)> change;
};

std::vector<Hostile_file> Hostile_files() {
    return {
        {"CVE-2023-51792: a conformance window as wide as the picture", true,
         [](Stream& stream, const Stream&) {
             Fields& sps = Sps(stream);
             sps["conformance_window_flag"] = 1;
             sps["conf_win_left_offset"] = 0;
             sps["conf_win_right_offset"] = sps["pic_width_in_luma_samples"] / 2;
             sps["conf_win_top_offset"] = 0;
             sps["conf_win_bottom_offset"] = 0;
         }},
        {"CVE-2026-33164: a PPS whose QP delta depth is beyond its CTB", pps_depth_checked,
         [](Stream& stream, const Stream&) { Pps(stream)["diff_cu_qp_delta_depth"] = 6; }},
        {"CVE-2026-49295: a predicted short-term RPS of 17 pictures", true,
         [](Stream& stream, const Stream&) {
             Fields& sps = Sps(stream);
             sps["sps_max_dec_pic_buffering_minus1[0]"] = 15;
             sps["num_short_term_ref_pic_sets"] = 2;
             // 8 pictures before and 8 after this one, then the same moved
             // by one, with the picture itself: 17.
             sps["st_ref_pic_set[0].num_negative_pics"] = 8;
             sps["st_ref_pic_set[0].num_positive_pics"] = 8;
             for (int i = 0; i < 8; ++i) {
                 sps[Name("st_ref_pic_set[0].delta_poc_s0_minus1", i)] = 0;
                 sps[Name("st_ref_pic_set[0].used_by_curr_pic_s0_flag", i)] = 0;
                 sps[Name("st_ref_pic_set[0].delta_poc_s1_minus1", i)] = i == 0 ? 1 : 0;
                 sps[Name("st_ref_pic_set[0].used_by_curr_pic_s1_flag", i)] = 0;
             }
             sps["st_ref_pic_set[1].inter_ref_pic_set_prediction_flag"] = 1;
             sps["st_ref_pic_set[1].delta_rps_sign"] = 1;
             sps["st_ref_pic_set[1].abs_delta_rps_minus1"] = 0;
             for (int j = 0; j <= 16; ++j) {
                 sps[Name("st_ref_pic_set[1].used_by_curr_pic_flag", j)] = 0;
                 sps[Name("st_ref_pic_set[1].use_delta_flag", j)] = 1;
             }
             // A CRA picture, whose slice names its set.
             Nal& slice = Slice(stream);
             slice.Set_type(21);
             slice.fields["slice_pic_order_cnt_lsb"] = 8;
             slice.fields["short_term_ref_pic_set_sps_flag"] = 1;
             slice.fields["short_term_ref_pic_set_idx"] = 1;
             slice.fields["slice_temporal_mvp_enabled_flag"] = 0;
         }},
        {"CVE-2026-33165: a fourth picture of an SPS of CTBs twice as large over as many CTBs", false,
         [](Stream& stream, Stream ctu_32) {
             // CRA pictures after the first, each referring to none before
             // it: the first picture's buffer is free again when the fourth
             // needs one, and keeps its map of 4 x 4 CTBs of 16 pixels for
             // the fourth's 4 x 4 CTBs of 32.
             const auto to_cra = [](Nal slice, std::int64_t order) {
                 slice.Set_type(21);
                 slice.fields["short_term_ref_pic_set_sps_flag"] = 1;
                 slice.fields["slice_temporal_mvp_enabled_flag"] = 0;
                 slice.fields["slice_pic_order_cnt_lsb"] = order;
                 return slice;
             };
             Nal larger = Only(ctu_32.parameter_sets, 33);
             for (Fields* sps : {&Sps(stream), &larger.fields}) {
                 (*sps)["num_short_term_ref_pic_sets"] = 1;
                 (*sps)["st_ref_pic_set[0].num_negative_pics"] = 0;
                 (*sps)["st_ref_pic_set[0].num_positive_pics"] = 0;
             }
             stream.data.push_back(to_cra(Slice(stream), 1));
             stream.data.push_back(to_cra(Slice(stream), 2));
             stream.data.push_back(larger);
             stream.data.push_back(Only(ctu_32.parameter_sets, 34));
             stream.data.push_back(to_cra(Only(ctu_32.data, 20), 3));
         }},
        {"CVE-2026-49337: 200,000 slices with no picture to decode them", true,
         [](Stream& stream, const Stream&) {
             // The first slice is refused once its picture is made: a P
             // slice with nothing to refer to.
             Nal& slice = Slice(stream);
             const Nal later = Later_slice(slice, 1);
             slice.fields["slice_type"] = 1;
             slice.fields["num_ref_idx_active_override_flag"] = 0;
             slice.fields["five_minus_max_num_merge_cand"] = 0;
             stream.data.push_back(later);
             stream.data.back().copies = 200000;
         }},
        {"CVE-2026-49337 (its regression): a dependent slice after a slice with no picture", true,
         [](Stream& stream, const Stream&) {
             Pps(stream)["dependent_slice_segments_enabled_flag"] = 1;
             Nal& slice = Slice(stream);
             const Nal later = Later_slice(slice, 1);
             Nal dependent = Later_slice(slice, 2);
             dependent.fields["dependent_slice_segment_flag"] = 1;
             slice.fields["slice_type"] = 1;
             slice.fields["num_ref_idx_active_override_flag"] = 0;
             slice.fields["five_minus_max_num_merge_cand"] = 0;
             stream.data.push_back(later);
             stream.data.push_back(dependent);
         }},
    };
}

}  // namespace

TEST(Libde265Fixes, HostileHevcIsRefusedOrDecodedQuickly) {
    const Bytes sample = Read_bytes(Path_of(WHITEMATTE_FORMAT_SAMPLES_DIR) / "heic-8-bit.png");
    ASSERT_FALSE(sample.empty()) << "no HEIC sample in " WHITEMATTE_FORMAT_SAMPLES_DIR
                                    ": ctest writes it (test format_samples) with tests/make_format_samples.py";
    const Bytes larger = Read_bytes(Path_of(WHITEMATTE_FORMAT_SAMPLES_DIR) / "heic-8-bit-ctu-32.png");
    ASSERT_FALSE(larger.empty());
    const auto stream_of = [](const Bytes& heic) {
        return Read_stream(heif_boxes::Find_box(heic, "hvcC", true), heif_boxes::Find_box(heic, "mdat", true));
    };
    const Stream stream = stream_of(sample);
    const Stream ctu_32 = stream_of(larger);
    // What is read is written back bit for bit.
    const Coded_image same = Written(sample, stream);
    ASSERT_EQ(same.hvcc, heif_boxes::Find_box(sample, "hvcC", true));
    ASSERT_EQ(same.data, heif_boxes::Find_box(sample, "mdat", true));
    for (const Hostile_file& file : Hostile_files()) {
        SCOPED_TRACE(file.fix);
        Stream changed = stream;
        file.change(changed, ctu_32);
        Scratch_folder folder;
        Write_bytes(folder.path / "x.png", Heic_with(sample, changed));
        const Program_result run = Run_whitematte(folder.path);
        EXPECT_EQ(run.signal, 0);
        if (file.refused) {
            EXPECT_EQ(run.exit_code, 1) << run.errors;
            // libde265 may have its own words on standard error; the
            // program's name the file.
            EXPECT_NE(run.errors.find("whitematte: x.png: "), std::string::npos) << run.errors;
            EXPECT_EQ(Folder_names(folder.path), std::vector<std::string>{"x.png"});
        } else {
            EXPECT_EQ(run.exit_code, 0) << run.errors;
            EXPECT_EQ(Folder_names(folder.path), (std::vector<std::string>{"x.jpg", "x.png"}));
        }
        EXPECT_LT(run.seconds, hostile_file_seconds);
        // Pictures of 128 x 128 pixels at most, and a file of 2 MB whose
        // NAL units the decoder holds all at once: a few hundred bytes each,
        // and a few kilobytes under AddressSanitizer.
#ifdef __SANITIZE_ADDRESS__
        EXPECT_LT(run.peak_memory_kb, 1024 * 1024);
#else
        EXPECT_LT(run.peak_memory_kb, 128 * 1024);
#endif
    }
}
