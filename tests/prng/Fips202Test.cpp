/*
 * Tests SHAKE128 and SHAKE256 against the FIPS 202 empty-message examples and against pasted
 * reference outputs, and checks that squeezing in pieces, one byte at a time, or in one shot all
 * give the same stream. The small helpers Absorb, Squeeze and Rate pick the 128 or 256 variant
 * from a bit count, so each test loops over both variants with the same code. Other tests check
 * the KeccakState directly: an empty squeeze changes nothing, a second absorb restarts the stream,
 * and a copied state carries on from the same position. A final test checks that absorbing an
 * input at least as long as the rate ends the process with a fixed message. Each test absorbs once
 * before it squeezes, and every squeeze continues from where the previous one stopped on that
 * state.
 */
#include "talvorn/prng/Fips202.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/prng/Hex.h"
#include "tests/support/DeathTest.h"

namespace talvorn::prng {
namespace {

using testing::FromHex;
using testing::ToHex;

// Any bit count other than 128 selects SHAKE256. The whole input goes in one call, so it must be
// shorter than the rate, as the death test below shows.
void Absorb(int bits, KeccakState& state, const std::vector<uint8_t>& input) {
  if (bits == 128) {
    Shake128Absorb(state, input.data(), input.size());
  } else {
    Shake256Absorb(state, input.data(), input.size());
  }
}

// Writes len bytes into out, continuing from the state's current position, so successive calls
// yield consecutive slices of one output stream.
void Squeeze(int bits, KeccakState& state, uint8_t* out, uint64_t len) {
  if (bits == 128) {
    Shake128Squeeze(out, len, state);
  } else {
    Shake256Squeeze(out, len, state);
  }
}

// The sponge rate in bytes of the chosen variant, used to size reads that cross one output block
// and inputs that exceed the absorb limit.
uint32_t Rate(int bits) { return bits == 128 ? kShake128Rate : kShake256Rate; }

// The NIST FIPS 202 example outputs for the empty message.
TEST(ShakeTest, EmptyMessageExamples) {
  // A nullptr message with length 0 is the empty message. The output lengths of 32 and 64 bytes
  // match the length of the published examples.
  std::vector<uint8_t> out128(32), out256(64);
  Shake128(out128.data(), out128.size(), nullptr, 0);
  Shake256(out256.data(), out256.size(), nullptr, 0);
  // Outputs are compared as hex text so that a failure prints readable digits. ToHex emits
  // lowercase, so the expected strings must be lowercase too.
  EXPECT_EQ(ToHex(out128), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(ToHex(out256),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
            "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
}

// Outputs of Python's hashlib.shake_128 / shake_256 for random inputs of the
// lengths the library uses and up to rate - 1, squeezed in the listed pieces.
struct ShakeCase {
  // 128 selects SHAKE128; any other value selects SHAKE256 through the helpers above.
  int bits;
  // The message as hex digits, two per byte, decoded by FromHex.
  const char* input;
  // Byte counts of the successive squeeze calls, in order. Their sum is the output length, for
  // example {5, 200} reads 205 bytes, which is 410 hex digits in output.
  std::vector<uint64_t> pieces;
  // The concatenation of all pieces as lowercase hex.
  const char* output;
};

// Piece sizes sit around the standard rates of 168 bytes (SHAKE128) and 136 bytes (SHAKE256). For
// example, {168, 168, 30} ends two calls exactly on a block edge, {136, 1, 40} reads a single byte
// right after one, and {169, 168} makes each call span an edge. Any slip in the position
// bookkeeping therefore shifts the output bytes.
const ShakeCase kShakeCases[] = {
    {128, "", {32}, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
    {256,
     "",
     {64},
     "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb05019d67b592f6"
     "fc821c49479ab48640292eacb3b7c4be"},
    {128,
     "ac",
     {5, 200},
     "bb47430434416439019380d97277ab8b4abf3f27733d1a239941bc659b3a083f0e5c45d52b7702b31e2394811142c6aa"
     "65f0664b288d401016ef8843d775e2e7a611ba4a074d0a1e36b8995ab04828386738000c6718921556f3fa821b6feba8"
     "b67705c17754fe31189eb8701523b72e506bed7997f3dd9333650d53b14d6380345cd52a6857011dac4b107ace6bd081"
     "bd85096fda1b4c6f19d32f2db951bfcd0f5e892027f1856a0b141f49ef1d591e413b79e540331e741a694f3de9000bc2"
     "5a994a62ba67ad2f62df3cb548"},
    {256,
     "84",
     {136, 1, 40},
     "fb2f3eb424fa5bc23805d94844aa76e4ea27b382bcaa0aed469a0460ec9902abd89d497dbb7e412ab446fed292ba7811"
     "335eb20243cbad98cbae406c7e1f232a0d3274ca5f97be7fc06c2f83a918bbfc43eeab3e9e0cf5d64282dc0b03c9c764"
     "33248fc172c8b12dccb70acc03d892479e326cac8c5724f5156edae3867b2685a886e4c63aa988d4402ff4b9eae0258c"
     "754d1b24a4ca09e42db21792f22dee8cb64909bc0c150cfc363edf8c20fc67e130"},
    {128,
     "4cbbbcab08769b3f19d0b7992b5d3f0f67a70178999ad4cd6becbfd37e1c84bd",
     {168, 168, 30},
     "eb928fd1c49bbe01ca7da1aa1219c77d335727d0060386f27ef1381308d2f4c0feb84ad55e3bb4e76b761c9af4a81876"
     "6bdf0a8355a58e891b3a77702ed4efda3aa760dfb774afaea7ca0d0b425c26c5b53f4caa228f712d16f74813cd564fcf"
     "42809b3619e034b16bfe514ac35ed60353502ebc83c52a28456ae2ecd04fc617b7c73837431ff1541b7adc05e302ee1f"
     "23187691349ca082f2b67e601e7e5dae12584604d8649bc37e21ccbd96723dab97e38e3ac2064eb2aab74935fd5df5f8"
     "bf321db95b062ae192c6064b8443beb49edb1b64437db27799895a798a2b007cdd875da955822dbcbafc991084ee1065"
     "0d88adcf25522952e74b30ad88ef2fb6b2be3f9227d8e88b7f762e07bf06252127525b1d53485cf055d9b1d7e5755025"
     "9ae42e1506266798c5eb340af9e61e9bc594e1a1b7cd893afcb0284f80cffe7cab7521f985701943830cbeaedc59c5a6"
     "eda62e1ca089c636b27599290775a17538556656d691c264310d18a79917"},
    {256,
     "8ec1746f4ddb1cc00fa8cfb930d4e1a91e3b5c1f94a66a05ab08797fb8beda17",
     {32, 104, 137},
     "b94d5da3812234ea16e175351d768a28c04fe6bc6b72f5ee0ffe1d7e67f93db7f830be617777b59fdb259958b09f728b"
     "15c9ca2e7cc9bb2772c1656881156418885a615b7543a99cc45b83961eeee917f95fc33542d6c58056c5fbb9da0ca7ab"
     "b4ff285df0d96e2d78cfd834ea1b5c18f9e6e67fbff123d9096f898bea3a63c9d4d0b37c737f23a7b4867e6baaad8001"
     "082240a03f3748b2a454dbea1d76dabc4f2b6c96c35460d219be6eb9152beba3caa4bb7b523093c7bf46294353fbaeb8"
     "6448a1efc34f10483ff481e29ac858bc56c1c33809ec10c225dd9c900df4d23fd40abbb9d6ceeed13f5dd49c3a63aeb8"
     "c322bfe8ebc4cedf9f45b4d409f0f91464cbcffebc76fbf6efb88cf4bbe61c8fc4"},
    {128,
     "4a26818605e887452c7aa0b2e0efc01827937150fcd25f5e911d1ae4ab24c0bed4329301b862556f",
     {7, 161, 1, 300},
     "19e003ac02f9346d2b2903c430945d4ba42b5eab4a184cd63e7a4454a4faec8b3cd940327ce8c5d582d2db28e37404a0"
     "ff68c58a513f9e9cc7db5d334f7bf796d5faf4e4c68b18f07e69020f749f288f195577e001c36e5f4e4007d9695e40ce"
     "6bdaf110bee8ec564c11c67c7fa36efb491ef9f73ab12795fdd6ea274c5cead4f7de9e468459e1844b4f635f5485fd61"
     "09da86a318603dcc274782afd62960f9db388dbeeddbd73268a96597e32f7c9712b509feaf965ad06efc76963c46e0d4"
     "846fe71276977f084c709472c40930845cdeca1e2e3b2fd502368e05a87315353199c8e5eb1070d6a1f480a5a4fe83aa"
     "b945ed1f9a75a76a61424d0ed267f918ba7f17eb3c4f6c5431e47c5b92a7eaba2a78015fc6385f132f2393a0961cb18b"
     "ff271e738d88be7de0da5f173666618d41ac902bb75e5acf36d0de4b615816879f2757ef84ab050e1208c4a3a22b565e"
     "20d4c00706a854e1e67199d66a8672e6423563d12313c7c7bada5cfea3cadf3e7f88c572bb8ef56895896fbda821db2d"
     "d75e4a2b28ba3fb4f227b816a2c8a729171d35793e5bd949941534b8a8e122a8136271e153524b1ffbbd095ded6405d5"
     "5819b819ac9735981e6fbd4609f49af6e0a5641fdf23aafbb0ccc350d138c487942d1fa7ea"},
    {256,
     "a54bd026b1a2d98d2815d3f398987dd4532d9b9b7158dec4be62d8ec0d7e0336ba44a1b079e8da0b",
     {135, 2, 135, 50},
     "950fcce67ae40a21b55bf4ece6a43ea63ceb827d9a949e7e534bde1e93d62b17386f4860ed8d05b7adec7d3b52c43af9"
     "b90fdbce038977b1ae0d350851890ecd4d4989ce48cd4d505b799d1ebdc39319d58429900a21af159a4ab6f4f26c5cea"
     "58cb302a26509a139d48ab6b0e15d31c24fac957a8dd2fd5416dc852b93e1afe0d876dfc8fba4698e6c7d4c29cd94490"
     "9d83d3e03051e6d98ec3fc625a6d16f331793aa8d1c2a024519c700a72f4a9e65521a819d5942b7c8ad9a44ee5be8b30"
     "64fa4470c50bc85b437e2c300e82e1fa4c06b41acc64335e3b98021d0380bce9d7d4f7fb973f782511282c18725802a6"
     "2d2f1e3d237cea0fe5fa3c9c69002e64fa1ee61ce2e9675fcbfea055ad938115304e8a80e05a5b2e6f0bc1bd5c67d338"
     "66ec97ac41d176f30aeafbf424d338fc29cbeffccbe6802a9bebf9d6f5b133ffa86d"},
    {128,
     "1f37e05e0e108e1bd6916700e5915e5d82c215543203ab4c9235a7febdb081bf6f47c8b3508905f7a2cc237ccddd87949155eff7ecb7a59e053d24015603d604",
     {100, 100, 100},
     "9a97a41d92e013ca71b759a75a2205a31f0fb4f6ccc274ba331f77e8d18b297f154f311046f6f8c62e9e111447483929"
     "4cf86d370dee3451dec62fdbaca9dcec516936b5b3eab021396bb94452359f3565cadfabbe8d7b0de09460b6ac80e410"
     "024fc366fcd5be083a8568dfba5a349dc02eebb752f9966327f7b8618244114f13b08b61096f5223cb67230eb64c0ebb"
     "a57d13c7d4e65eff8c89eb359e43911175b6d5bcddf5e2ec286197d24307ace4182f5ea29bb0ed6fc72ab87110474a72"
     "ef689d72c53b1d44c1de58250245cbc78d9e2788b7c71f99418f3df07814bb8aab0e914b7b5b9d46d6be4039d7667270"
     "b9e390af0022f63afca1dc373f74b9b2890828a4bfe488d025d6ae9ec60caecbe33cb09e399b70178e8a46cad08e266d"
     "9beddb265c6eca937707140e"},
    {256,
     "9ace5b8a982e540f3ee71826b44476f2a34826fd9635cfe4acfa26fef3b9fd30ed03b367ec9cafb1a34f55ede661e3b3c55778f545589704694f15ea13f50a3e71826004caf62d98afe23f6a5a",
     {272, 9},
     "09cd330bd3584be30325a87cb95385d1dc5fdffafb94cfb56edc989d295267e23adf18daea27209744c8ba66eed7ea7c"
     "b08ef6a1b0050483d5fe5526abe555ce1d51b9741ecd27b45e9684e83f7e60087e7d33cd896452fd9ed76e9598d371cd"
     "4d38058cb4f30b0f78317a3c7d4708664c54318b276eb04d24948c66f4a4df850e5e6cad943fb5291de4ab445ccf8599"
     "83ad4945871723f7137dcd60e4a97e377378886108f75de68292c41531ed6c224cd088002939bb166a9beae0d6f71f3e"
     "c36c9917a7f5992a62943a170f2cf5dc7633a4a526a476d55afe908665995423a5935fe41e3772b6bead25205508adc9"
     "4becd423bfb0b2d095a244bce46b659cd638ff31a5cfad06e43ddabe270e11e410a0721b213dbbcb61"},
    {128,
     "6c3ddc83bc61d4a6205ca2433bae80446ce4be3f18e472eba8486286cd614f1440c8e990d7aa27011fe30fc60cde10a101d4ce080bfd00e1701ba07e1443ad1965ef8b1fc812a5a6d82e3563da3d18d4eefa0eb898d8259f9239193846b76850afbe3ea9",
     {1, 2, 3, 250},
     "82c9e74227a3d22b35e0f2ff4f84e7497e6cc4f6f8591c3817aa0edd4b04fa936b411ee52fc5d1e5eb206472f8dc3215"
     "a9f54ab0861f1ee43230ea2fbd8ca890b3559004b09a850a3dbde9a90a5a18c5c33c364a6b54fde56674ae1f204f63fd"
     "1f4da35047394d0973713f3b3a9325d96be6ca80d7ebe8876048012bf0123e33b2456fb5232d264046d3035cf7b07e2f"
     "d2a35c38a37a8341420e757bdb4792034d310417e912924675bb48e70f8e370efd365b3e7965049ccb26eeb1412c262e"
     "cfea4059e8db2f0580d1018cd53b9acac01c6a04e03b75f22d8be5d3b53d5f462c1fd49a3b1ae6518ec8e47baf97146c"
     "64adf7581d7fa333949ad3423ff87cd3"},
    {256,
     "d1f63922bc13cdc38df4aa61530ab3d7f46a569a3ed81bb86912b34bbb157d18b82ef23aa491fa878e9de2e4a5ff7976eee60b9eaf40499067e407ecd371a1f3c0efaea98460dacb3efb3c4d654b8d4196a08c4353dc18f677c83faa025f7b9ff80b9f2e",
     {20, 300},
     "b29b0f7404f4cb19a438baaeb0380dda9846df0df9adcd058486d76b5bce291dd3221bd248ea17aa45ba35df3b9a78c5"
     "901d6532d4dcab1984eaa983d193f2eefbd8429fdcfb5be2f2ec46be2c2c015c4abda0b55dc71499dc89ca9f4574d346"
     "c1c604b0cadfc4804f03df46c53942e5a12c860a7c979f30683c8f2d5ce570962b3cc3e4482026816fb92e6d434f0301"
     "6ebd7234e5c087820fd9ddb02971045cbc37a3347b9e48559860493393d7d2cf16e57088219b17633255449a1b92bbe0"
     "5ced1e2e953ca5419785f23516206d3dcf09060cad3ec5f8910d77bcf211ae0bb12cc31ea016c9c1eb87d74b27f629b5"
     "2108d62beede1e9710cc94b37a2bd828559d0c7b3fbbb7353d3cedb3ea2c4ba46ebe5f1025a126fec49ed84ea31066e8"
     "c7feadff3ea6bcba991cfbe25da3c94d37e87fa5d4282ea6361f4fa385422425"},
    {128,
     "2623ac29bfefd42a75ae528846d8251cb55c4afaa38590773d378d1cff471921a101a743fc9cf7ad4d2d3737510cb02b3c33913819d0aa593efe5701aa09b7ed5c2cdb0a5a70ea0db6d3094fa6bd3402035841450965958ec38932929881e21d780550bbbe75a576affc33d229e620412a5bbaa39e6b8820147a09960354f841",
     {169, 168},
     "9c8f8e9f24ccb7bfd8154eb365daa4b358c9ad9c130544784ce5b60c8d7741c97d8a70449c68c7b677c20be7750a0f87"
     "380c73eefde161336877e9e00ddaf303b4bec6b28624b71c0f60b97fa9ebd8136572f231a6f12e23fee7f22c3084c732"
     "60dd0e8e431f778f97dbfeffd824105f507db28bfef67f1339d2d713036e6171224a6b1db4def887795ee2f955d3d521"
     "615e3ad068fa1dc5d8a204a7e269b79236e01efd0b16ee9161f3cdbe78f63e456d675171249fd3506f8909fafe8cc27a"
     "1a91a176b1703f1f5668671207f7be9c566a4c93d3e572c1cd7d8ece4dafbfe9e2da6b974e1b56a3463761462555e734"
     "97a1bce0c2e65704a3978ac235bfb0f2546c3b233e3a45d2b03ee91fce51d0593594312b80447610181b320d9dc18e46"
     "f8f21df87ab2397ba45f638bd9ba96816b5088f0a8b476c3d842f7af18358a659a4f1d0003366e7d5553fb338353a8e5"
     "87"},
    {256,
     "e4cc54a9329495f3cc447df35be5d2b1afd9aa53194ae12c8b7ebdac0e5f4f746392baa34e14cdbab74345f3007c5436920536867d07761527dc52f8603da0d3f4ad369058d466c1f5fd381fa5e3e9a70733b7d6b7a12a6717aed65b9006a6c7b5c65ef3b6b55fe3c4ba998130b64d160ae863f85e8bd9e799b696dc5f671499",
     {64, 64, 64, 64, 64},
     "1a334a2bf662af19122db50e73a22d5061a9f12ba0cadcd262273f7be80865e7ae3cb4ebb9bedb3e8fd00ef97f0aa6eb"
     "b325b519a8786b1064c527bd6814b2e3b4872f46b4d6d3b44ecc207a13ac4b61f585a0df8a6ed0d8f838dd75fe0ea600"
     "acddbd5d516263a1811a79dc2b882f5726a957fe9b7dec0f6dcb594aecdd6e97f66ebe860ee0cd7c13f131c9646ea1ee"
     "6f67ee126a35009061171fc40800f9484a2d7e7d8ef6d9d819b051af4f968715c9b5701eb54329401e8e87bf32110f41"
     "9db5de7e7b58238d551d9e6ebe3ec0832aebe8730d152aa970d576c300db7b87fee8dca58607962925a7f0524c1f0be3"
     "2bc41c8a5e2dcf720d595b532fef522e43dfcf825a59f9e07fe9a0ee3ee12bd8176cf87bdd976f294a05af42a927ac4e"
     "e6c9c32c4cfd6b7d58779cd083c31e276546419a0d4482cf251e4f3bca97e4ba"},
    {128,
     "18e62c8dca26fb2f398688dfcb1c08d4a25fb4fdf0abc9e0fddf6f9976381923b1b7ad8a20a6f7968c33edafd3e0cf1f0583b30f80c03bcde8005d2eed906d811a9bbf83a2c936ed6cdffbe5b3683dc9c5177afcd70e4adf570718409a99567c5167e06716dd69b49e13c8d8a648121fd0f6de7e26f415a03f4d4073c2734a51cd448fcc03bd94",
     {400},
     "5945d821cf96bb954a143e114b98b623a067d2a2f97661c57b3cbeaa877ff27a4474e17ab30cef758f6d8c40e77dca08"
     "69cc12582838dfc94b3d5e65df53f45be3f69d155f6aabe9f99fdde19f4c9f206682aca0f7b6a5ca25c82abc1d1cff3c"
     "ddf1497075fa9f18ae9cbfa0c7cc72e9d44b2061639bd8cccf7ad3ef511eb23704611c58d339abf1c41c9dfe5372fba5"
     "25c6ef68a568099e226bb414b04813f1f120f1f6cbcf4d456cdef542ff6f5089d7a10cb6eed8f33c719d9e305971f3da"
     "ef014ff099e883a87277fc58d72d3bf345f96efa88728cff13a42d388c624a83fb9e16d24dc28eb5a7755a0db8d2ec4b"
     "75178aeef9f1c679ec32c61818f4ede732844e348d3d611346e29106aabb63311c165018098bb0b7b29baf052e1d9ba2"
     "4fc2cf17cbca34427ec5d4ede32031816bbb6943051f19a7c6b7cadd6702b2e1b43782c9753e04c67c35f38e017fce62"
     "52498141bcda8c060b2c457bd2360b7911fe9793cde971a7d88bb31a6aedcabd7f99d6dc8a08b8f6cf295f3ce7b7ad09"
     "a46eeb8df01f098e8c23190ee35983c8"},
    {256,
     "00a71168b8e730388485e77dff1a456a9e71fe026d0937597677a2a06acc555ae80ddf1092dd3f5c7d281c8f69e6517d6010b91e59284bb9f30cb0039d457fc157e6b3ae082d177d1e1d417333641c3de7f461ce2be00ee8fe832eb51d5af9cd416073f3e79c34ef8c16dfd15d8aa00ccc1ef89fae581db9b654de94fab0303af5daedb8d802b4",
     {136, 137},
     "519a95a0a9c49075382f90b1a3f6853546d8053f337bd5e62694b5bc90356d45b2baf1a84c7219e5b907ace5102acfa0"
     "809656b3decb342b055defd99a6b579336684f1637f8dc23a4a7d73c3ab474dbbede2f4b9b50d32ae1474b54fec0dd23"
     "72f8f5c269d3bcef922e2d2bcd1ec39b0a80f7a127699c62e24f4f76233cf9f345a3b4b5bba4030272fae2c72330985a"
     "829b8e9e73d81f185234baeecff37afe70bd433a2d6102c297b278aa73e39135440b75f17f7f0e71aa3d12f1085f1ab8"
     "79c0338fd674f79c6a6beb96acfeaca130dbbe5a5886bfd56000249829c4d1b1324b79ccc5168a7368b20db650624658"
     "b0f78d1b74cc81e8b511635ad8dcf7246c89432d8ac0392599f4e2947c857eaba5"},
    {128,
     "d662bca59931e435cb4d1715ad0b5562d1765c39e73e738d7d67d96cddd298f291be9afb58f098770177dc57b1b2d4983336ed41a320411dd760510e9997e9e8cb061b430176efc56ea71bb9054046d9ad045ac7a340e0de89130f064dc011daecc385efed1d6e2f624366fef5a59d2c0c49c11fc491eae2bc4f8387ce6bdaa6ab95bb75fec3d637c2e12b80128cfe2861f3f36fbdf0fc2d504d109792c09b7e312b296cb47721",
     {167, 2, 168},
     "e94b6ddb49a8cddc94d6d08dcfbbc192139805334f6ab482499ba891d79a8910a75650d8d5e757a86149b88d7531d0e5"
     "ceef119aa9d4925c4cd41a962392b2e67ef04c4bf5e990c21768903d257860778559583d2087415bd396fe3ae72e8cc5"
     "a63a1dcbfb3d31cd9ed10c9e5a3c0b9968f6311e14b41459cab9d020d4cfa6f45d59f57dc75a160c07fb0021a6953779"
     "741c1f5efdb805860e2ad4756765f3f2e0b7dbaabff6d932095b705eb83ffdb0716d2f6171fa8b32ed5b31bb9d6898c1"
     "8cdeedfed752eee298a98a44e46fdc2198a2b1d75843408f205404d77527f98e4996e1a90dcfb6736baeea1835efa03a"
     "ad7dca404be3c1b904b0a6d09b55f33f6ab6b9cd6b2d1750c16d7393a0f10987f8c1e3d11b2e6573c280458d66776ddd"
     "b1f2d0a8a4945ebf8f68e1acf5cb07fce779e77b9f51e4a3286809cec7dfcfdd192b51088df493e5fe73ebfab4887898"
     "36"},
};

// For each case, the test absorbs the input once and squeezes it in the listed pieces, then
// compares the result with the reference and with the one-shot form.
TEST(ShakeTest, MatchesReferenceAcrossSqueezeCalls) {
  for (const ShakeCase& c : kShakeCases) {
    std::vector<uint8_t> input = FromHex(c.input);
    // The trace names the variant and the decoded input length, so a failure can be matched to its
    // row in kShakeCases.
    SCOPED_TRACE(::testing::Message() << "SHAKE" << c.bits << " input bytes " << input.size());
    KeccakState state;
    // A single absorb call per state; every input in the table is shorter than the rate, so none
    // trips the length check.
    Absorb(c.bits, state, input);
    std::vector<uint8_t> out;
    for (uint64_t piece : c.pieces) {
      // Each piece gets its own buffer that is appended to out in order, so out ends as the pieces
      // laid end to end, exactly as the reference was squeezed.
      std::vector<uint8_t> part(piece);
      Squeeze(c.bits, state, part.data(), piece);
      out.insert(out.end(), part.begin(), part.end());
    }
    // Equality with the reference shows that the split points do not change the stream, only where
    // the calls start and stop.
    EXPECT_EQ(ToHex(out), c.output);

    // The one-shot form gives the same bytes from the first one.
    std::vector<uint8_t> once(out.size());
    // The one-shot forms take the output buffer first and the input second, the reverse of the
    // absorb helpers.
    if (c.bits == 128) {
      Shake128(once.data(), once.size(), input.data(), input.size());
    } else {
      Shake256(once.data(), once.size(), input.data(), input.size());
    }
    // The one-shot output is compared as raw bytes with the piecewise output, which has already
    // been checked against the reference.
    EXPECT_EQ(once, out);
  }
}

// Squeezes rate + 1 bytes both ways: in one call, and one byte per call. The last single-byte call
// starts a new block, so this exercises the refill when the position reaches the rate.
TEST(ShakeTest, ByteByByteAcrossTheBlockBoundary) {
  for (int bits : {128, 256}) {
    SCOPED_TRACE(bits);
    // 32 bytes of 0x5a, shorter than either rate, so one absorb call is allowed.
    std::vector<uint8_t> input(32, 0x5a);
    uint32_t n = Rate(bits) + 1;
    KeccakState bulk, single;
    Absorb(bits, bulk, input);
    Absorb(bits, single, input);
    std::vector<uint8_t> expected(n), got(n);
    Squeeze(bits, bulk, expected.data(), n);
    // Each call writes one byte at got[i] and must advance the position by exactly one.
    for (uint32_t i = 0; i < n; ++i) Squeeze(bits, single, &got[i], 1);
    EXPECT_EQ(got, expected);
  }
}

TEST(ShakeTest, EmptySqueezeLeavesStateUnchanged) {
  for (int bits : {128, 256}) {
    SCOPED_TRACE(bits);
    KeccakState state;
    Absorb(bits, state, std::vector<uint8_t>(40, 7));
    KeccakState before = state;
    // A zero-length squeeze with a null output must neither write nor permute. Right after
    // absorbing, the position equals the rate, which means the next non-empty squeeze permutes
    // first.
    Squeeze(bits, state, nullptr, 0);
    EXPECT_EQ(state.position, Rate(bits));
    // The whole lane array is compared bytewise with the copy taken before the call, so any
    // permutation would show up.
    EXPECT_EQ(std::memcmp(state.lanes, before.lanes, sizeof(state.lanes)), 0);

    uint8_t byte;
    // One byte forces the permutation and leaves the position at 1. The empty squeeze after it
    // must keep both that position and the lanes.
    Squeeze(bits, state, &byte, 1);
    before = state;
    Squeeze(bits, state, nullptr, 0);
    EXPECT_EQ(state.position, 1u);
    EXPECT_EQ(std::memcmp(state.lanes, before.lanes, sizeof(state.lanes)), 0);
  }
}

TEST(ShakeTest, AbsorbDiscardsEarlierStreamAndCopiesKeepPosition) {
  std::vector<uint8_t> a(32, 1), b(32, 2);
  std::vector<uint8_t> fresh(64), reused(64), rest(32), copied(32);
  // fresh is the SHAKE256 output of b alone, 64 bytes long, the target the reused state must
  // reproduce.
  Shake256(fresh.data(), fresh.size(), b.data(), b.size());

  KeccakState state;
  Shake256Absorb(state, a.data(), a.size());
  // These 8 bytes read from the stream of a are overwritten below. They only move the state away
  // from its freshly absorbed position.
  Shake256Squeeze(reused.data(), 8, state);
  // Absorbing b must restart from b alone, dropping a and the 8 bytes already read. If it did not,
  // reused would not match fresh.
  Shake256Absorb(state, b.data(), b.size());
  // The first 32 bytes of b's stream land at the start of reused, over the 8 earlier bytes.
  Shake256Squeeze(reused.data(), 32, state);
  // Copying the state after 32 bytes carries both the lanes and the position, so the copy resumes
  // at byte 32 of the same stream.
  KeccakState copy = state;
  Shake256Squeeze(rest.data(), 32, state);
  // Both states squeeze bytes 32 to 63 independently. Equal output shows that the copy continues
  // exactly where the original stood.
  Shake256Squeeze(copied.data(), 32, copy);
  // Bytes 32 to 63 are placed after the first 32, so reused becomes the full 64-byte stream to
  // compare with fresh.
  std::memcpy(reused.data() + 32, rest.data(), 32);
  EXPECT_EQ(reused, fresh);
  EXPECT_EQ(copied, rest);
}

TEST(ShakeDeathTest, InputOfAtLeastTheRateEndsTheProcess) {
  // EXPECT_FAIL matches this text, so it must be exactly the message the library emits.
  const char* message = "KeccakAbsorb: input_len must be smaller than rate";
  // 300 zero bytes, long enough for every length tried below.
  std::vector<uint8_t> input(300, 0);
  for (int bits : {128, 256}) {
    // The lengths are exactly the rate, one past it, and 300, which is past both rates. Every
    // shorter input is accepted in the tests above.
    for (uint64_t len : {uint64_t{Rate(bits)}, uint64_t{Rate(bits)} + 1, uint64_t{300}}) {
      SCOPED_TRACE(::testing::Message() << bits << " " << len);
      KeccakState state;
      if (bits == 128) {
        EXPECT_FAIL(Shake128Absorb(state, input.data(), len), message);
        // The one-shot form absorbs in a single call too, so it must enforce the same limit with
        // the same message.
        EXPECT_FAIL(Shake128(input.data(), 1, input.data(), len), message);
      } else {
        EXPECT_FAIL(Shake256Absorb(state, input.data(), len), message);
        EXPECT_FAIL(Shake256(input.data(), 1, input.data(), len), message);
      }
    }
  }
}

}  // namespace
}  // namespace talvorn::prng
